// What Builder::build needs to make the application. The product maps its
// own compiled-in context onto this.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/permissions.hpp"
#include "shell/types.hpp"

namespace zv::shell {

struct ShellConfig {
  std::string product_name;  // window title default, log file name
  std::string version;       // the product's version text
  std::string identifier;    // reverse-domain id; names the per-user folders
  std::vector<WindowConfig> windows;
  AssetResolver assets;  // serves kAppOrigin
  PermissionTable permissions;
  std::optional<Icon> default_window_icon;
  // Settings per plug-in name, e.g. {"updater": {"endpoints": [...], "pubkey": "..."}}.
  nlohmann::ordered_json plugin_settings = nlohmann::ordered_json::object();
  // The main window is driven by a WebDriver session. Only a backend built
  // to allow it accepts this (see default_backend_allows_automation).
  bool automation = false;
};

}  // namespace zv::shell
