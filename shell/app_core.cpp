// The inside of a running application (AppCore): the main-loop queue any
// thread may post to, the run and its end (a restart replaces the process),
// the windows and their events, and the calls from the page, dispatched to
// the application's commands or to a plug-in (a few plug-in commands are
// refused outright).
#include "shell/app_core.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/plugin.hpp"

namespace zv::shell {
namespace detail {

namespace {

// Tells the two kinds of command apart. A plug-in command reads prefix, plug-in name, bar,
// command: "plugin:abc|do" is the command "do" of plug-in "abc".
constexpr std::string_view kPluginPrefix = "plugin:";

// Granted, but nothing the page needs, and unsafe to leave reachable: they
// open any path, run a downloaded installer or open the developer tools.
constexpr std::string_view kDisabledCommands[] = {
    "plugin:opener|open_path",
    "plugin:opener|reveal_item_in_dir",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
    "plugin:webview|internal_toggle_devtools",
};

// Compares the whole name, prefix included, so a new entry in the list must be spelled exactly as
// the page sends it.
bool disabled(std::string_view command) {
  for (auto d : kDisabledCommands)
    if (d == command) return true;
  return false;
}

// The program's own command line, for a restart.
std::vector<std::string> own_command_line() {
  // The kernel gives the arguments with a NUL after each: "app", NUL, "-x", NUL becomes {"app",
  // "-x"}. An unreadable file gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    // An argument is stored even when empty, so two NULs in a row keep an empty argument in its
    // position.
    if (c == '\0') {
      args.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is emptied before the next argument
      // is collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

// Replaces the process image and does not return on success. argv only points into the strings of
// args, so args must stay alive and unchanged until the execv.
void exec_self() {
  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Text still buffered in stdio would vanish with the old process image.
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed; run() then returns its exit code as in a normal end.
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
}

}  // namespace

AppCore::AppCore(std::unique_ptr<Backend> b, ShellConfig c)
    : backend(std::move(b)), config(std::move(c)) {}

AppCore::~AppCore() = default;

// Before loop_ready_ is set, tasks only collect in the queue. After that, the first post wakes the
// backend and later ones ride along: three posts made before drain() starts cause one backend
// post.
void AppCore::post(std::function<void()> task) {
  bool wake = false;
  {
    zv::MutexLock lock(queue_mutex_);
    queue_.push_back(std::move(task));
    if (loop_ready_ && !drain_posted_) {
      drain_posted_ = true;
      wake = true;
    }
  }
  if (wake) {
    // The wake-up may sit in the backend's queue for a while; a weak pointer keeps it from
    // prolonging the application's life.
    std::weak_ptr<AppCore> weak = weak_from_this();
    backend->post([weak] {
      if (auto core = weak.lock()) core->drain();
    });
  }
}

// Runs queued tasks in order. One backend post wakes a whole run of them,
// so the order never depends on the backend's own queue.
void AppCore::drain() {
  for (;;) {
    std::function<void()> task;
    {
      zv::MutexLock lock(queue_mutex_);
      // The emptiness check and the clearing of drain_posted_ share one lock. A task posted at
      // this moment is either seen by this loop or finds the flag cleared and sends a new wake-up,
      // so none is stranded. Once exiting, the remaining tasks stay in the queue unrun.
      if (queue_.empty() || exiting_) {
        drain_posted_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs without the lock, so it may call post() itself. A throwing task is dropped and
    // the ones behind it still run.
    try {
      task();
    } catch (...) {
    }
  }
}

int AppCore::run(RunEventHandler handler) {
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(handler);
  auto app = handle();

  if (auto st = backend->init(*this, config); !st) {
    std::fprintf(stderr, "failed to start the window system: %s\n", st.error().c_str());
    return 1;
  }
  // Each window is a copy, so config.windows stays as built while plug-ins get their say before
  // the window is created. It enters windows_ only once it exists.
  for (auto window : config.windows) {
    for (auto& p : plugins) p->on_window_config(window);
    if (auto st = backend->create_window(window); !st) {
      std::fprintf(stderr, "failed to create window %s: %s\n", window.label.c_str(),
                   st.error().c_str());
      return 1;
    }
    zv::MutexLock lock(windows_mutex_);
    windows_.push_back(std::move(window));
  }
  if (setup_hook) {
    // An exception from the hook takes the same path as a returned error: the text is printed and
    // run() returns 1.
    Status st;
    try {
      st = setup_hook(app);
    } catch (const std::exception& e) {
      st = err(e.what());
    }
    if (!st) {
      std::fprintf(stderr, "setup hook failed: %s\n", st.error().c_str());
      return 1;
    }
  }
  {
    // Only now may post() wake the backend. The empty task posted next does so for everything that
    // plug-ins and the setup hook queued earlier.
    zv::MutexLock lock(queue_mutex_);
    loop_ready_ = true;
  }
  // Whatever was queued before the loop existed runs first.
  post([] {});
  if (run_handler_) {
    RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    run_handler_(app, ready);
  }

  backend->run_loop();

  // Without a code from shutdown(), the loop's end counts as 0.
  const int code = exit_code_.value_or(0);
  if (run_handler_) {
    RunEvent done(RunEvent::Kind::Exit, code);
    run_handler_(app, done);
  }
  // Plug-ins end in the reverse of their setup order, so one can still use those set up before it.
  // The run handler has seen Exit by then.
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) (*it)->on_exit(app);
  // Must stay last: a successful exec skips everything after it, and the Exit event and on_exit
  // calls have to be done first.
  if (restart_requested) exec_self();
  return code;
}

// A request the handler holds back changes nothing, so the next one asks again. Once one has
// passed, further requests are ignored.
void AppCore::request_exit(std::optional<int> code) {
  if (exiting_) return;
  RunEvent event(RunEvent::Kind::ExitRequested, code);
  if (run_handler_) run_handler_(handle(), event);
  if (event.exit_prevented()) return;
  shutdown(code.value_or(0));
}

// The flag and the code are set before quit(), because drain() checks the first and run() reads
// the second when the loop ends.
void AppCore::shutdown(int code) {
  exiting_ = true;
  exit_code_ = code;
  backend->quit();
}

bool AppCore::window_alive(std::string_view window) const {
  return window_config(window) != nullptr;
}

const WindowConfig* AppCore::window_config(std::string_view window) const {
  zv::MutexLock lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w.label == window) return &w;
  return nullptr;
}

// The handler and the plug-ins share one event object, the handler going first, so plug-ins see a
// close it has already prevented.
void AppCore::notify_window_event(const std::string& window, WindowEvent& event) {
  Window w(handle(), window);
  if (window_handler) window_handler(w, event);
  for (auto& p : plugins) p->on_window_event(w, event);
}

// Asks first, then destroys, forgets the window and its listeners, and only then reports
// Destroyed, so handlers of that event no longer find the window alive.
Status AppCore::request_close(const std::string& window) {
  if (!window_alive(window)) return err(fmt::format("window {} not found", window));
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  notify_window_event(window, event);
  if (event.close_prevented()) return {};
  // If destroying fails, the window stays listed and can be closed again later.
  if (auto st = backend->window_action(window, WindowAction::Destroy); !st) return st;
  bool last = false;
  {
    zv::MutexLock lock(windows_mutex_);
    std::erase_if(windows_, [&](const WindowConfig& w) { return w.label == window; });
    last = windows_.empty();
  }
  listeners.erase(window);
  WindowEvent destroyed(WindowEvent::Kind::Destroyed);
  notify_window_event(window, destroyed);
  // Comes after the Destroyed event, so handlers hear of the last window before the exit request.
  if (last) request_exit(std::nullopt);
  return {};
}

// A window gets the event once, however many listeners its page has for it. Windows that have gone
// or have an empty listener set are skipped.
void AppCore::deliver(const std::string& event, const std::string& payload) {
  for (const auto& [window, events] : listeners) {
    auto it = events.find(event);
    if (it == events.end() || it->second.empty() || !window_alive(window)) continue;
    backend->deliver_event(window, event, payload);
  }
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

void AppCore::on_page_call(PageCall call) {
  // A reply can come long after the call; the weak pointer lets the application end meanwhile, and
  // such a late answer is dropped.
  std::weak_ptr<AppCore> weak = weak_from_this();
  auto reply = std::move(call.reply);
  // Answers travel through the main-loop queue, behind any event emitted
  // before them.
  Responder responder(call.command, [weak, reply](CallReply answer) {
    if (auto core = weak.lock()) {
      core->post([reply, answer = std::move(answer)] {
        if (reply) reply(answer);
      });
    }
  });
  Invoke invoke(handle(), std::move(call.command), std::move(call.body), std::move(call.caller),
                std::move(responder));
  // The Invoke lives only in this call. A handler that wants to answer later must move it out, or
  // its responder rejects the call when this function returns.
  dispatch(invoke);
}

void AppCore::dispatch(Invoke& call) {
  // A copy, because a handler may move the Invoke away and the error texts below still need the
  // name.
  const std::string command = call.command();
  try {
    if (!command.starts_with(kPluginPrefix)) {
      const Caller& c = call.caller();
      // Own commands come only from our own page, in the top frame of main.
      if (!c.top_frame || c.window != kMainWindow || !is_app_origin(c.url)) {
        call.reject(not_allowed_text(command));
        return;
      }
      // An optional second check against the grants; a caller without a webview label is looked up
      // under its window label.
      if (config.permissions.own_commands_checked &&
          !find_grants(config.permissions, command, c.window,
                       c.webview.empty() ? c.window : c.webview, CallOrigin{true, c.url})) {
        call.reject(not_allowed_text(command));
        return;
      }
      const bool handled = invoke_handler && invoke_handler(call);
      // An Invoke that was moved away leaves no pending responder here, so a command taken for
      // later is not rejected by mistake.
      if (!handled && call.responder().pending()) call.reject(not_found_text(command));
      return;
    }
    dispatch_plugin(call);
  } catch (const std::exception& e) {
    if (call.responder().pending()) call.reject(e.what());
  }
}

void AppCore::dispatch_plugin(Invoke& call) {
  const std::string command = call.command();
  const Caller& c = call.caller();
  if (!c.top_frame) {
    call.reject(not_allowed_text(command));
    return;
  }
  // Unlike own commands, plug-in commands may come from another window or origin; whether they
  // pass is up to the grants.
  const CallOrigin origin{is_app_origin(c.url), c.url};
  auto grants = find_grants(config.permissions, command, c.window,
                            c.webview.empty() ? c.window : c.webview, origin);
  if (!grants) {
    call.reject(not_allowed_text(command));
    return;
  }
  // Tested after the grants, so a caller without a grant gets the usual refusal and does not learn
  // that the command is disabled.
  if (disabled(command)) {
    call.reject(fmt::format("Command {} is disabled", command));
    return;
  }
  // For "plugin:abc|do" this leaves "abc|do" with the bar at 3, giving the plug-in "abc" and the
  // command "do". The view points into the local copy, so it outlives a moved Invoke. Without a
  // bar the command counts as not found.
  std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  Plugin* plugin = bar == std::string_view::npos ? nullptr : find_plugin(rest.substr(0, bar));
  if (!plugin) {
    call.reject(not_found_text(command));
    return;
  }
  std::vector<GrantScope> scopes;
  for (const auto& g : *grants) {
    // A grant without a scope, or naming one the configuration lacks, adds nothing to the list but
    // still admits the call.
    if (!g.scope_ref) continue;
    auto it = config.permissions.scopes.find(*g.scope_ref);
    if (it != config.permissions.scopes.end()) scopes.push_back(it->second);
  }
  std::optional<GrantScope> global;
  if (auto it = config.permissions.global_scopes.find(std::string(plugin->name()));
      it != config.permissions.global_scopes.end())
    global = it->second;
  // The grants are moved out here, so this has to follow the loop that reads them.
  call.set_grants(std::move(*grants), std::move(scopes), std::move(global));
  const bool handled = plugin->on_command(rest.substr(bar + 1), call);
  if (!handled && call.responder().pending()) call.reject(not_found_text(command));
}

void AppCore::on_close_requested(std::string_view window) {
  (void)request_close(std::string(window));
}

void AppCore::on_window_event(std::string_view window, const WindowEvent& event) {
  // Handlers take a changeable event; what they change stays in this copy and does not reach the
  // backend.
  WindowEvent copy = event;
  notify_window_event(std::string(window), copy);
}

std::optional<AssetResponse> AppCore::resolve_asset(std::string_view path) {
  if (!config.assets) return std::nullopt;
  return config.assets(path);
}

// Scripts come in plug-in order, the built-in ones first; plug-ins with an empty script are left
// out.
std::vector<std::string> AppCore::page_scripts() {
  std::vector<std::string> out;
  for (const auto& p : plugins)
    if (auto script = p->page_script(); !script.empty()) out.push_back(std::move(script));
  return out;
}

}  // namespace detail

}  // namespace zv::shell
