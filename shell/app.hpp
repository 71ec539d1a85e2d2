// The shell's application API: build the application with plug-ins,
// shared state and handlers, run it, and reach it from any thread through
// an AppHandle.
//
// Threads: App::run owns the calling (main) thread. Page calls, window
// events, tray events, the setup hook and the run-event handler all run
// there, one at a time. AppHandle calls that change something (emit, exit,
// post, replies) may come from any thread; they are queued to the main loop
// in the order they are made and never wait for it. Window operations and
// tray creation are main-thread only and answer an error elsewhere.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.hpp"
#include "shell/backend.hpp"
#include "shell/config.hpp"
#include "shell/permissions.hpp"
#include "shell/types.hpp"

namespace zv::shell {

class AppHandle;
class Plugin;
class Window;
namespace detail {
class AppCore;

// What every handle reaches the running application through: a weak link
// that the application closes before it is dropped. Once closed, no handle
// takes a new hold of it, so the thread that drops the application (the
// main thread, where its window system began) is its last owner.
class CoreLink {
 public:
  CoreLink() = default;
  explicit CoreLink(const std::shared_ptr<AppCore>& core);
  std::shared_ptr<AppCore> lock() const;
  bool expired() const;
  // Lets no new hold be taken; the holds already taken end as they end.
  void close() const;

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};
}  // namespace detail

// Per-user folders of the application (XDG base directories + identifier).
struct AppPaths {
  std::filesystem::path config_dir;  // $XDG_CONFIG_HOME or ~/.config, then the identifier
  std::filesystem::path data_dir;    // $XDG_DATA_HOME or ~/.local/share, then the identifier
  std::filesystem::path log_dir;     // data_dir / "logs"
};

struct TrayConfig {
  std::string id;
  std::optional<Icon> icon;  // no image when absent
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
  std::function<void(const AppHandle&, std::string_view item_id)> on_menu_event;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
};

// A cheap, copyable reference to the running application. Once the
// application is gone every operation is a no-op (lookups give nothing).
class AppHandle {
 public:
  AppHandle() = default;

  // Sends an event to every window whose page listens for it: one delivery
  // per event and window, in the order of the emit calls. Never blocks and
  // never logs.
  void emit_raw(std::string_view event, std::string payload_json) const;
  template <JsonValue J>
  void emit(std::string_view event, const J& payload) const {
    emit_raw(event, to_json_text(payload));
  }

  // Raises an exit request with this code. It reaches the run-event handler
  // on the main loop, which may hold it back; otherwise the loop ends and
  // App::run returns the code.
  void exit(int code) const;
  // Like exit(code), but the process starts itself again once the loop ended.
  void restart() const;
  // The exit an installer that takes over from the program asks for: sets
  // the application's updater-exit flag (an atomic exchange), then
  // exit(code). The run-event handler reads the flag and lets the exit pass
  // at once, with no clean-up held in front of it.
  void exit_for_update(int code) const;
  // False until exit_for_update, then true for the rest of the
  // application's life (and false once it is gone).
  bool updater_exit_requested() const;

  // What the next focus request of a window presents it with (main thread).
  Status note_activation(Activation activation) const;

  // Runs `task` on the main loop, after everything queued before it.
  void post(std::function<void()> task) const;
  bool on_main_thread() const;

  // Shared state registered with Builder::manage, by type; null if none.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // A registered plug-in by type, or null.
  template <class P>
  P* plugin() const {
    for (Plugin* p : plugins_erased())
      if (auto* hit = dynamic_cast<P*>(p)) return hit;
    return nullptr;
  }

  // The window with this label while it exists.
  std::optional<Window> get_window(std::string_view label) const;

  // Notification-area icon (main thread). The shell keeps it for the life of
  // the process. Menu items and menus are checked by the backend.
  Result<MenuItem> menu_item(std::string id, std::string text, bool enabled = true,
                             std::optional<std::string> accelerator = std::nullopt) const;
  Result<Menu> menu(std::vector<MenuItem> items) const;
  Status create_tray(TrayConfig tray) const;

  // Application facts from the ShellConfig.
  std::string product_name() const;
  std::string version() const;
  std::string identifier() const;
  std::optional<Icon> default_window_icon() const;
  nlohmann::ordered_json plugin_settings(std::string_view plugin) const;
  Result<AppPaths> paths() const;

  bool alive() const { return !core_.expired(); }

 private:
  friend class App;
  friend class Window;
  friend class detail::AppCore;
  explicit AppHandle(detail::CoreLink core) : core_(std::move(core)) {}
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::vector<Plugin*> plugins_erased() const;

  detail::CoreLink core_;
};

// One window, by label. Operations run on the main thread only; elsewhere
// they answer an error. Each failure is the backend's error text.
class Window {
 public:
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  const AppHandle& app() const { return app_; }

  Status show() const;
  Status hide() const;
  Status minimize() const;
  Status unminimize() const;
  Status set_focus() const;
  Status set_always_on_top(bool on_top) const;
  enum class Attention { Informational, Critical };
  Status request_user_attention(Attention kind) const;
  Status start_dragging() const;
  Status toggle_maximize() const;
  // A close request: the window-event handler may prevent it; otherwise the
  // window is destroyed (and with the last window the application exits).
  Status close() const;

  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_focused() const;
  Result<Position> outer_position() const;

 private:
  Status act(WindowAction action) const;
  Result<bool> query(WindowQuery query) const;

  AppHandle app_;
  std::string label_;
};

// The reply handle of one page call: answers exactly once, from any thread.
// Later answers are ignored. A responder dropped without an answer rejects
// the call with "Command {name} ended without a reply", so the page never
// waits forever.
class Responder {
 public:
  Responder() = default;  // answers nothing
  // `deliver` receives the one answer, on the thread that gives it.
  Responder(std::string command, std::function<void(CallReply)> deliver);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  bool pending() const;
  template <JsonValue J>
  void resolve(const J& value) {
    resolve_raw(to_json_text(value));
  }
  void resolve_raw(std::string json_text);
  void reject(std::string error);

 private:
  void answer(CallReply reply);
  struct State;
  std::shared_ptr<State> state_;
};

// One page call as a command handler receives it. Movable: a command that
// runs later takes the whole Invoke (and with it the responder) along.
class Invoke {
 public:
  Invoke(AppHandle app, std::string command, CallBody body, Caller caller, Responder responder);
  Invoke(Invoke&&) noexcept = default;
  Invoke& operator=(Invoke&&) noexcept = default;

  const std::string& command() const { return command_; }
  const CallBody& body() const { return body_; }
  // The JSON payload, or null when the page sent raw bytes.
  const nlohmann::json* args() const { return std::get_if<nlohmann::json>(&body_); }
  const Caller& caller() const { return caller_; }
  const std::string& window_label() const { return caller_.window; }
  bool local_origin() const { return is_app_origin(caller_.url); }
  const AppHandle& app() const { return app_; }

  // For plug-in commands: the grants that admitted the call and their scopes.
  const std::vector<CommandGrant>& grants() const { return grants_; }
  const std::vector<GrantScope>& command_scopes() const { return command_scopes_; }
  const std::optional<GrantScope>& global_scope() const { return global_scope_; }
  void set_grants(std::vector<CommandGrant> grants, std::vector<GrantScope> command_scopes,
                  std::optional<GrantScope> global_scope);

  Responder& responder() { return responder_; }
  template <JsonValue J>
  void resolve(const J& value) {
    responder_.resolve(value);
  }
  void resolve_raw(std::string json_text) { responder_.resolve_raw(std::move(json_text)); }
  void reject(std::string error) { responder_.reject(std::move(error)); }

 private:
  AppHandle app_;
  std::string command_;
  CallBody body_;
  Caller caller_;
  Responder responder_;
  std::vector<CommandGrant> grants_;
  std::vector<GrantScope> command_scopes_;
  std::optional<GrantScope> global_scope_;
};

// Run events reach the run-event handler on the main thread.
class RunEvent {
 public:
  enum class Kind {
    Ready,          // windows made, setup hook done, loop about to run
    ExitRequested,  // may be held back with prevent_exit()
    Exit,           // the loop is ending with code()
  };
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}

  Kind kind() const { return kind_; }
  std::optional<int> code() const { return code_; }  // absent: counts as 0
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

// Handlers. The invoke handler gets every own (non-"plugin:") command the
// gate admits and returns whether it knows the name; for false the shell
// answers "Command {name} not found" unless the handler answered already.
// A handler that returns true must answer (now or later) through the Invoke
// it keeps.
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SetupHook = std::function<Status(const AppHandle&)>;
using InvokeHandler = std::function<bool(Invoke&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;

  // Runs the application on this thread: creates the configured windows,
  // calls the setup hook, then runs the main loop until an exit request
  // passes. Returns the exit code. A failing setup hook writes
  // "setup hook failed: {e}" to standard error and returns 1 without
  // running the loop. A restart request starts the program again after
  // the loop ended.
  int run(RunEventHandler handler = {});

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  // With the backend linked into the program (see make_default_backend);
  // inline so that the reference lands with the caller, ahead of the
  // backend library on the link line.
  Builder() : Builder(make_default_backend()) {}
  explicit Builder(std::unique_ptr<Backend> backend);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Plug-ins are set up by build() in registration order.
  Builder& plugin(std::unique_ptr<Plugin> plugin);

  // One value per type for the life of the application, shared behind a
  // handle; the first value registered for a type is kept.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  Builder& manage(T value) {
    return manage(std::make_shared<T>(std::move(value)));
  }

  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Sets up the plug-ins in order; the first failure is the result.
  Result<App> build(ShellConfig config);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zv::shell
