// Plain values shared by the shell's public API and its backends.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::shell {

// Version of the shell itself (reported next to the product's version).
inline constexpr std::string_view kShellVersion = "0.1.0";

// The application-internal origin that serves the embedded front end. Only
// pages on this origin, in the top frame of window "main", reach the core.
inline constexpr std::string_view kAppScheme = "zarn";
inline constexpr std::string_view kAppOrigin = "zarn://localhost";

// Label of the one window the page-facing rights are granted to.
inline constexpr std::string_view kMainWindow = "main";

// True when `url` is a document address on kAppOrigin.
bool is_app_origin(std::string_view url);

// Any nlohmann JSON flavour (sorted `json` or field-order `ordered_json`).
template <class J>
concept JsonValue = requires(const J& j) {
  typename J::object_t;
  { j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) } -> std::same_as<std::string>;
};

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
template <JsonValue J>
std::string to_json_text(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// A raw image: rows from the top, four bytes per pixel (R, G, B, A, not
// premultiplied).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// One window as the application asks for it. Defaults are the shell's own;
// the application overrides what it needs.
struct WindowConfig {
  std::string label = std::string(kMainWindow);
  std::string start_path = "/index.html";  // page on kAppOrigin loaded first
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  // Where to place the window; when absent and `centered`, the backend
  // centres it on the screen. The window-state plug-in fills this in.
  std::optional<Position> position;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;  // native title bar and borders
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  // Developer tools are offered only when the build allows them as well.
  bool devtools = false;
};

// What the asset resolver answers for one request path. `body` holds bytes.
struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
  std::string body;
};

// Maps the path of a request on kAppOrigin (as it appears in the address,
// without query or fragment, not yet percent-decoded) to a response;
// std::nullopt means 404. Called on the main thread.
using AssetResolver = std::function<std::optional<AssetResponse>(std::string_view path)>;

// The payload of a page call: normally a JSON object, otherwise raw bytes.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using CallBody = std::variant<nlohmann::json, RawBytes>;

// The one answer to a page call: ok with JSON text, or an error text.
struct CallReply {
  bool ok = false;
  std::string data;  // JSON text when ok, the error text otherwise
  bool operator==(const CallReply&) const = default;
};

// Who made a page call.
struct Caller {
  std::string window = std::string(kMainWindow);
  std::string webview;  // empty: same as the window
  bool top_frame = true;
  std::string url = std::string(kAppOrigin) + "/index.html";  // the calling document
};

// How the user asked for a window to come forward, for the next focus
// request: a window manager that prevents focus stealing lets a window
// through only with a time of the user's own action. A later start of the
// program brings its launcher's startup-notification id (X11) or activation
// token (Wayland); a menu item its event's time (X server time; 0 when none).
struct Activation {
  std::string startup_id;        // DESKTOP_STARTUP_ID
  std::string activation_token;  // XDG_ACTIVATION_TOKEN
  std::uint32_t time = 0;
  bool operator==(const Activation&) const = default;
};

// Window operations the shell asks of a backend.
enum class WindowAction {
  Show,
  Hide,
  Minimize,
  Unminimize,
  SetFocus,
  SetAlwaysOnTop,
  ClearAlwaysOnTop,
  RequestAttentionInformational,
  RequestAttentionCritical,
  StartDragging,
  ToggleMaximize,
  Destroy,
};
enum class WindowQuery { Visible, Minimized, Maximized, Focused };

std::string_view to_string(WindowAction action);
std::string_view to_string(WindowQuery query);

// Something that happened to a window. For CloseRequested, a handler may
// call prevent_close(); the window then stays.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Moved, Resized, Focused, Unfocused, Destroyed };

  explicit WindowEvent(Kind kind, Position position = {}, Size size = {})
      : kind_(kind), position_(position), size_(size) {}

  Kind kind() const { return kind_; }
  Position position() const { return position_; }  // Moved
  Size size() const { return size_; }              // Resized
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  Position position_;
  Size size_;
  bool close_prevented_ = false;
};

// Notification-area icon and its menu.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

}  // namespace zv::shell
