// The GTK 3 / WebKitGTK backend: native windows hosting a webview, the
// application-internal origin, the page's command channel, event delivery,
// the tray icon and the main loop. No GTK or WebKit type leaks from here, so
// the rest of the shell compiles without their headers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zv::shell::gtk {

// A raw image, four bytes per pixel (red, green, blue, alpha; not
// premultiplied), rows from the top down.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowSpec {
  std::string label = "main";
  std::string title;
  // Path of the start page on our origin, e.g. "/index.html".
  std::string start_path = "/index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool centered = false;
  bool visible = true;
  bool focus = true;
  std::optional<Icon> icon;
};

// The answer of the asset resolver for one request on our origin.
struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Gets the request's path as it stands in the URL (still percent-encoded,
// query and fragment removed; "" when the URL has no path).
using AssetResolver = std::function<AssetResponse(std::string_view path)>;

// Who made a call. The backend only passes on calls it could verify as
// coming from the top frame of a window showing our own origin.
struct Caller {
  std::string window;  // label
  std::string origin;  // e.g. "zarn://localhost"
  bool top_frame = false;
};

// The one answer to one page call. Thread-safe; the first answer wins, a
// reply dropped unanswered answers with an error so the page never hangs.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(const nlohmann::json& data);
  void fail(std::string_view error);

 private:
  std::shared_ptr<State> state_;
};

using CallHandler =
    std::function<void(const Caller& caller, std::string cmd, nlohmann::json args, Reply reply)>;

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  int x = 0;  // Moved: new position; Resized: new size in width/height
  int y = 0;
  int width = 0;
  int height = 0;
};

// Returns true to prevent a CloseRequested; the value is ignored otherwise.
using WindowEventHandler = std::function<bool(std::string_view label, const WindowEvent& event)>;

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;
  std::vector<TrayMenuItem> menu;
  std::function<void(std::string_view item_id)> on_menu;
};

struct BackendOptions {
  // Our origin is scheme://host; only it is served, shown and heard.
  std::string scheme = "zarn";
  std::string host = "localhost";
  AssetResolver resolver;
  CallHandler on_call;
  WindowEventHandler on_window_event;
  // A new document was committed in a window (its listeners are gone).
  std::function<void(std::string_view label)> on_page_committed;
  // SIGTERM or SIGINT arrived; without a handler the loop quits with 0.
  std::function<void()> on_exit_signal;
  // Where the webview keeps browser storage and its cache; empty lets
  // WebKit choose.
  std::string data_dir;
  std::string cache_dir;
};

class Backend {
 public:
  // Fails when GTK cannot open a display.
  static Result<std::unique_ptr<Backend>> create(BackendOptions options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Everything below runs on the main thread unless it says otherwise.
  Status create_window(const WindowSpec& spec);

  // Any thread. Runs fn on the main loop; posts run in the order they were made.
  void post(std::function<void()> fn);
  // Any thread. Delivers one event to the page of a window, in emission order.
  void emit(std::string label, std::string event, nlohmann::json payload);

  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status close(std::string_view label);  // a close request, as from the window manager
  Status minimize(std::string_view label);
  Status unminimize(std::string_view label);
  Status set_focus(std::string_view label);
  Status set_always_on_top(std::string_view label, bool on);
  Status request_user_attention(std::string_view label);
  Status start_dragging(std::string_view label);
  Status toggle_maximize(std::string_view label);
  Status set_position(std::string_view label, int x, int y);
  Result<bool> is_visible(std::string_view label) const;
  Result<bool> is_minimized(std::string_view label) const;
  Result<bool> is_focused(std::string_view label) const;
  Result<std::pair<int, int>> position(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Builds the tray icon with its menu; it stays for the life of the backend.
  Status create_tray(TraySpec spec);

  // Runs the main loop until quit; returns the code given to quit.
  int run();
  // Any thread.
  void quit(int code);

  // WebKitGTK's version as "major.minor.micro".
  static std::string webkit_version();

  struct Impl;

 private:
  explicit Backend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Helpers without GTK, shared with tests.

// "scheme://host[:port]" of an absolute URL, lower-cased scheme and host;
// empty when the URL has no authority.
std::string origin_of(std::string_view url);
// The path of an absolute URL as written, without query and fragment.
std::string path_of(std::string_view url);
// The injected page script for one window, bound to its channel key.
std::string page_bridge_script(std::string_view channel_key);

}  // namespace zv::shell::gtk
