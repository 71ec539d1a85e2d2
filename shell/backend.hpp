// The interface a window system implements for the shell (shell/gtk for
// the program, shell/headless for tests). The shell core drives it from the
// main thread; only post() is called from other threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/config.hpp"
#include "shell/types.hpp"

namespace zv::shell {

// A call from a page, as the backend received it.
struct PageCall {
  Caller caller;  // window label, frame, document address
  std::string command;
  CallBody body;
  // Receives the one answer, on the main thread. The backend hands it to the
  // page ({ok: true, data} or {ok: false, error}).
  std::function<void(CallReply)> reply;
};

// The notification-area icon as the backend builds it; the handlers are
// bound to the application already and run on the main thread.
struct TraySpec {
  std::string id;
  std::optional<Icon> icon;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// What the shell core offers the backend. Every call on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A page call; answered through call.reply exactly once (maybe later).
  virtual void on_page_call(PageCall call) = 0;
  // A close request of a window (window manager, keyboard). The backend never
  // closes a window on its own: the shell decides and, if the close is not
  // prevented, asks for WindowAction::Destroy.
  virtual void on_close_requested(std::string_view window) = 0;
  // Any other window event (Moved, Resized, Focused, Unfocused).
  virtual void on_window_event(std::string_view window, const WindowEvent& event) = 0;
  // A request on kAppOrigin; see AssetResolver.
  virtual std::optional<AssetResponse> resolve_asset(std::string_view path) = 0;
  // Document-start scripts of the plug-ins, for the top frame of window
  // "main", to run after the shell's own page script.
  virtual std::vector<std::string> page_scripts() = 0;
  // SIGTERM or SIGINT reached the process, delivered on the main loop (never
  // from inside the signal handler). The shell treats it as an exit request
  // with code 0.
  virtual void on_exit_signal() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Connects to the window system, on the main thread, when the application
  // is built: a machine without a display fails the build, not the run.
  virtual Status open() { return {}; }

  // Once, on the main thread, before anything else runs. `config` outlives
  // the backend's use of it.
  virtual Status init(BackendHost& host, const ShellConfig& config) = 0;

  // Kept for the next WindowAction::SetFocus of any window, which uses it up.
  virtual void set_activation(const Activation&) {}

  // Creates (and, if config.visible, shows) a window whose webview loads
  // config.start_path on kAppOrigin. The backend enforces the page rules:
  // no navigation away from kAppOrigin, no new windows, a dropped file does
  // not navigate, developer tools only where the build allows them.
  virtual Status create_window(const WindowConfig& config) = 0;

  // Delivers one event to the page of `window`: one evaluation of
  // window.__ZARN_SHELL__.__deliver(event, payload) per call, in call order.
  virtual void deliver_event(std::string_view window, std::string_view event,
                             std::string_view payload_json) = 0;

  virtual Status window_action(std::string_view window, WindowAction action) = 0;
  virtual Result<bool> window_query(std::string_view window, WindowQuery query) = 0;
  // An error where the display does not tell where a window is (Wayland:
  // GTK reports 0,0 for every window); such a backend sends no Moved events.
  virtual Result<Position> window_position(std::string_view window) = 0;

  virtual Status create_menu_item(const MenuItem& item) {
    (void)item;
    return {};
  }
  virtual Status create_menu(const Menu& menu) {
    (void)menu;
    return {};
  }
  // The icon lives until the process ends.
  virtual Status create_tray(TraySpec tray) = 0;

  // Thread-safe: runs `task` on the main loop. Tasks run in posting order.
  virtual void post(std::function<void()> task) = 0;
  // Main thread: runs the loop until quit() is called.
  virtual void run_loop() = 0;
  // Main thread: makes run_loop() return.
  virtual void quit() = 0;
};

// The backend of the program: defined by whichever backend library is
// linked (shell/gtk in the program, shell/headless in the tests).
std::unique_ptr<Backend> make_default_backend();
// The run-time version of that backend's web engine; none without one.
std::optional<std::string> default_backend_webview_version();
// Whether that backend was built to let a WebDriver session drive its main
// window (test builds only).
bool default_backend_allows_automation();

}  // namespace zv::shell
