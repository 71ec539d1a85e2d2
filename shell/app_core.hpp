// The inside of an application (its body is app_core.cpp): the one object
// that App, AppHandle and Window are handles on, and the interface the
// shell's own parts are written against: the built-in plug-ins, both
// backends, and the per-user folders and argument readers they share. The
// program and the product's code see only shell/app.hpp and shell/plugin.hpp;
// these names stay in zv::shell::detail so that they never read as that API.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "base/thread_safety.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/plugin.hpp"

namespace zv::shell::detail {

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::unique_ptr<Backend> backend, ShellConfig config);
  ~AppCore() override;

  AppHandle handle() { return AppHandle(link); }

  // --- main loop queue (any thread) ---
  void post(std::function<void()> task);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  int run(RunEventHandler handler);

  // --- main thread ---
  void request_exit(std::optional<int> code);
  Status request_close(const std::string& window);
  bool window_alive(std::string_view window) const;
  const WindowConfig* window_config(std::string_view window) const;
  void deliver(const std::string& event, const std::string& payload);
  Plugin* find_plugin(std::string_view name) const;

  // --- BackendHost ---
  void on_page_call(PageCall call) override;
  void on_close_requested(std::string_view window) override;
  void on_window_event(std::string_view window, const WindowEvent& event) override;
  std::optional<AssetResponse> resolve_asset(std::string_view path) override;
  std::vector<std::string> page_scripts() override;
  void on_exit_signal() override { request_exit(0); }

  // Set once by the builder, read-only afterwards.
  std::unique_ptr<Backend> backend;
  ShellConfig config;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  WindowEventHandler window_handler;
  SetupHook setup_hook;
  InvokeHandler invoke_handler;

  // Event listeners per window (main thread): event name to handler ids.
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>> listeners;

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> updater_exit_requested{false};
  // Set once, right after the core is made (Builder::build).
  CoreLink link;

 private:
  void drain();
  void dispatch(Invoke& call);
  void dispatch_plugin(Invoke& call);
  void notify_window_event(const std::string& window, WindowEvent& event);
  void shutdown(int code);

  std::thread::id main_thread_ = std::this_thread::get_id();
  RunEventHandler run_handler_;

  zv::Mutex queue_mutex_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(queue_mutex_);
  bool loop_ready_ GUARDED_BY(queue_mutex_) = false;
  bool drain_posted_ GUARDED_BY(queue_mutex_) = false;
  std::atomic<bool> exiting_{false};

  mutable zv::Mutex windows_mutex_;
  std::vector<WindowConfig> windows_ GUARDED_BY(windows_mutex_);  // alive windows
  std::optional<int> exit_code_;
};

// The shell's own plug-ins, always present ("event", "window").
std::unique_ptr<Plugin> make_event_plugin(AppCore& core);
std::unique_ptr<Plugin> make_window_plugin(AppCore& core);

// Per-user folders.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* home_relative);
Result<AppPaths> app_paths(const std::string& identifier);

// The per-user runtime folder: $XDG_RUNTIME_DIR, or else a private folder
// of ours under the temporary folder, shared by every start of this user so
// that the single-instance lock still works. A session whose runtime folder
// is missing or not ours must not stop the program: it runs from the
// fallback, and `problem` says why. A fallback name that exists and is not
// a folder of ours with mode 0700 (another user took it first) is an error.
struct RuntimeDir {
  std::filesystem::path path;
  std::string problem;  // empty when $XDG_RUNTIME_DIR is the folder
};
Result<RuntimeDir> runtime_dir();

// Reading plug-in arguments (shell/args.hpp) with the plug-ins' own texts for
// a value of the wrong kind; null counts as missing for a required one.
Result<std::string> string_arg(const Invoke& call, std::string_view command, const char* key);
Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view command,
                                                       const char* key);
Result<std::int64_t> integer_arg(const Invoke& call, std::string_view command, const char* key,
                                 std::int64_t min, std::int64_t max, const char* type_name);
std::string json_kind_text(const nlohmann::json& value);

}  // namespace zv::shell::detail
