// The compiled-in record from which the shell builds the application: the
// program's identity, its one window, the security policies, the updater's
// settings, the package information, the window icon and the front-end files.
//
// Returns in src/context: what can fail gives zv::Result<T>; the rest give
// their value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "src/context/asset_table.hpp"
#include "src/state/deployment.hpp"

namespace vorlix::context {

inline constexpr std::string_view PRODUCT_NAME = "ZARN Vorlix";
inline constexpr std::string_view VERSION = "0.13.0";
inline constexpr std::string_view IDENTIFIER = "cloud.velto.vorlix";
inline constexpr std::string_view PACKAGE_NAME = "zarn-vorlix";
inline constexpr std::string_view DEV_URL = "http://localhost:5173/";
inline constexpr std::string_view FRONTEND_DIST = "../dist";
// The manifest URL and the page policies name the deployment's hosts: each
// program's settings unit defines them from its own hosts with the macros
// below (src/state/deployment.hpp).
#define ZV_UPDATE_MANIFEST_URL(release_host) "https://" release_host "/vorlix/latest.json"

// The policy of every shipped page. The support screen's digest is taken over
// this very text, so it must not be rewritten.
#define ZV_PRODUCTION_CSP(image_host)                                                  \
  "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "          \
  "img-src 'self' asset: http://asset.localhost data: https://" image_host             \
  "; "                                                                                 \
  "connect-src 'self' ipc: http://ipc.localhost; font-src 'self'; object-src 'none'; " \
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"

// For pages from the development server only; never served by a shipped build.
#define ZV_DEVELOPMENT_CSP(image_host)                                                       \
  "default-src 'self' ipc: http://ipc.localhost; "                                           \
  "script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "      \
  "img-src 'self' asset: http://asset.localhost data: https://" image_host                   \
  "; "                                                                                       \
  "connect-src 'self' ipc: http://ipc.localhost http://localhost:5173 ws://localhost:5173; " \
  "font-src 'self'"

extern const std::string_view UPDATE_MANIFEST_URL;
extern const std::string_view PRODUCTION_CSP;
extern const std::string_view DEVELOPMENT_CSP;

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// One window; sizes in logical pixels. Unset optionals leave the shell's default.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // start page on the application's own origin
  std::string title = std::string(PRODUCT_NAME);
  LogicalSize size{448, 720};
  LogicalSize min_size{400, 600};
  std::optional<LogicalSize> max_size;
  std::optional<LogicalSize> position;
  bool center = true;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool decorations = false;  // the page draws its own header and window buttons
  bool shadow = true;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool transparent = false;
  std::optional<std::string> background_color;
  bool content_protected = false;
  std::optional<std::string> theme;  // follows the system
  bool incognito = false;            // browser storage persists between runs
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool javascript_disabled = false;
  std::optional<bool> devtools;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> data_directory;
  std::optional<std::string> parent;
  bool use_https_scheme = false;  // the origin's plain form
};

struct SecurityConfig {
  std::string csp;
  std::string dev_csp;
};

// The updater's settings; key order matters when written: endpoints, pubkey.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;

  nlohmann::ordered_json to_json() const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::ordered_json> plugins;  // only "updater"
};

struct PackageInfo {
  std::string name;
  zv::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Raw RGBA pixels (not premultiplied), rows from the top.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The emblem, 32 x 32: the same picture as the 32-pixel image of icons/icon.ico.
extern const Icon DEFAULT_WINDOW_ICON;

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  // No application or notification-area icon of its own: the tray is made
  // from the window icon.
  std::optional<Icon> default_window_icon;
  std::shared_ptr<const AssetLookup> assets;
};

// Makes the whole record from constants and the given table.
zv::Result<AppContext> build_app_context(AssetTable assets);

// The body of the context thread.
zv::Result<AppContext> run_context_builder(AssetTable assets);

}  // namespace vorlix::context
