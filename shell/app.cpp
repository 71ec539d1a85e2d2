#include "shell/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "shell/backend.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/plugin.hpp"

namespace zv::shell {
namespace detail {

namespace {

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

bool disabled(std::string_view command) {
  for (auto d : kDisabledCommands)
    if (d == command) return true;
  return false;
}

// The program's own command line, for a restart.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

void exec_self() {
  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
}

}  // namespace

AppCore::AppCore(std::unique_ptr<Backend> b, ShellConfig c)
    : backend(std::move(b)), config(std::move(c)) {}

AppCore::~AppCore() = default;

void AppCore::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
    if (loop_ready_ && !drain_posted_) {
      drain_posted_ = true;
      wake = true;
    }
  }
  if (wake) {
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
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty() || exiting_) {
        drain_posted_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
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
  for (auto window : config.windows) {
    for (auto& p : plugins) p->on_window_config(window);
    if (auto st = backend->create_window(window); !st) {
      std::fprintf(stderr, "failed to create window %s: %s\n", window.label.c_str(),
                   st.error().c_str());
      return 1;
    }
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(std::move(window));
  }
  if (setup_hook) {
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
    std::lock_guard lock(queue_mutex_);
    loop_ready_ = true;
  }
  // Whatever was queued before the loop existed runs first.
  post([] {});
  if (run_handler_) {
    RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    run_handler_(app, ready);
  }

  backend->run_loop();

  const int code = exit_code_.value_or(0);
  if (run_handler_) {
    RunEvent done(RunEvent::Kind::Exit, code);
    run_handler_(app, done);
  }
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) (*it)->on_exit(app);
  if (restart_requested) exec_self();
  return code;
}

void AppCore::request_exit(std::optional<int> code) {
  if (exiting_) return;
  RunEvent event(RunEvent::Kind::ExitRequested, code);
  if (run_handler_) run_handler_(handle(), event);
  if (event.exit_prevented()) return;
  shutdown(code.value_or(0));
}

void AppCore::shutdown(int code) {
  exiting_ = true;
  exit_code_ = code;
  backend->quit();
}

bool AppCore::window_alive(std::string_view window) const {
  return window_config(window) != nullptr;
}

const WindowConfig* AppCore::window_config(std::string_view window) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w.label == window) return &w;
  return nullptr;
}

void AppCore::notify_window_event(const std::string& window, WindowEvent& event) {
  Window w(handle(), window);
  if (window_handler) window_handler(w, event);
  for (auto& p : plugins) p->on_window_event(w, event);
}

Status AppCore::request_close(const std::string& window) {
  if (!window_alive(window)) return err(fmt::format("window {} not found", window));
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  notify_window_event(window, event);
  if (event.close_prevented()) return {};
  if (auto st = backend->window_action(window, WindowAction::Destroy); !st) return st;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const WindowConfig& w) { return w.label == window; });
    last = windows_.empty();
  }
  listeners.erase(window);
  WindowEvent destroyed(WindowEvent::Kind::Destroyed);
  notify_window_event(window, destroyed);
  if (last) request_exit(std::nullopt);
  return {};
}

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
  dispatch(invoke);
}

void AppCore::dispatch(Invoke& call) {
  const std::string command = call.command();
  try {
    if (!command.starts_with(kPluginPrefix)) {
      const Caller& c = call.caller();
      // Own commands come only from our own page, in the top frame of main.
      if (!c.top_frame || c.window != kMainWindow || !is_app_origin(c.url)) {
        call.reject(not_allowed_text(command));
        return;
      }
      if (config.permissions.own_commands_checked &&
          !find_grants(config.permissions, command, c.window,
                       c.webview.empty() ? c.window : c.webview, CallOrigin{true, c.url})) {
        call.reject(not_allowed_text(command));
        return;
      }
      const bool handled = invoke_handler && invoke_handler(call);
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
  const CallOrigin origin{is_app_origin(c.url), c.url};
  auto grants = find_grants(config.permissions, command, c.window,
                            c.webview.empty() ? c.window : c.webview, origin);
  if (!grants) {
    call.reject(not_allowed_text(command));
    return;
  }
  if (disabled(command)) {
    call.reject(fmt::format("Command {} is disabled", command));
    return;
  }
  std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  Plugin* plugin = bar == std::string_view::npos ? nullptr : find_plugin(rest.substr(0, bar));
  if (!plugin) {
    call.reject(not_found_text(command));
    return;
  }
  std::vector<GrantScope> scopes;
  for (const auto& g : *grants) {
    if (!g.scope_ref) continue;
    auto it = config.permissions.scopes.find(*g.scope_ref);
    if (it != config.permissions.scopes.end()) scopes.push_back(it->second);
  }
  std::optional<GrantScope> global;
  if (auto it = config.permissions.global_scopes.find(std::string(plugin->name()));
      it != config.permissions.global_scopes.end())
    global = it->second;
  call.set_grants(std::move(*grants), std::move(scopes), std::move(global));
  const bool handled = plugin->on_command(rest.substr(bar + 1), call);
  if (!handled && call.responder().pending()) call.reject(not_found_text(command));
}

void AppCore::on_close_requested(std::string_view window) {
  (void)request_close(std::string(window));
}

void AppCore::on_window_event(std::string_view window, const WindowEvent& event) {
  WindowEvent copy = event;
  notify_window_event(std::string(window), copy);
}

std::optional<AssetResponse> AppCore::resolve_asset(std::string_view path) {
  if (!config.assets) return std::nullopt;
  return config.assets(path);
}

std::vector<std::string> AppCore::page_scripts() {
  std::vector<std::string> out;
  for (const auto& p : plugins)
    if (auto script = p->page_script(); !script.empty()) out.push_back(std::move(script));
  return out;
}

}  // namespace detail

// --- AppHandle ---

void AppHandle::emit_raw(std::string_view event, std::string payload_json) const {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<detail::AppCore> weak = core;
  core->post([weak, event = std::string(event), payload = std::move(payload_json)] {
    if (auto c = weak.lock()) c->deliver(event, payload);
  });
}

void AppHandle::exit(int code) const {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<detail::AppCore> weak = core;
  core->post([weak, code] {
    if (auto c = weak.lock()) c->request_exit(code);
  });
}

std::atomic<bool> UPDATER_EXIT_REQUESTED{false};

void AppHandle::exit_for_update(int code) const {
  UPDATER_EXIT_REQUESTED.exchange(true);
  exit(code);
}

void AppHandle::restart() const {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<detail::AppCore> weak = core;
  core->post([weak] {
    if (auto c = weak.lock()) {
      c->restart_requested = true;
      c->request_exit(0);
    }
  });
}

void AppHandle::post(std::function<void()> task) const {
  if (auto core = core_.lock()) core->post(std::move(task));
}

bool AppHandle::on_main_thread() const {
  auto core = core_.lock();
  return core && core->on_main_thread();
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  auto core = core_.lock();
  if (!core) return nullptr;
  auto it = core->states.find(type);
  return it == core->states.end() ? nullptr : it->second;
}

std::vector<Plugin*> AppHandle::plugins_erased() const {
  std::vector<Plugin*> out;
  if (auto core = core_.lock())
    for (auto& p : core->plugins) out.push_back(p.get());
  return out;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto core = core_.lock();
  if (!core || !core->window_alive(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

namespace {
Status main_thread_only(const std::shared_ptr<detail::AppCore>& core) {
  if (!core) return err("the application has ended");
  if (!core->on_main_thread()) return err("only the main thread may do this");
  return {};
}
}  // namespace

Result<MenuItem> AppHandle::menu_item(std::string id, std::string text, bool enabled,
                                      std::optional<std::string> accelerator) const {
  auto core = core_.lock();
  if (auto st = main_thread_only(core); !st) return std::move(st).take_error();
  MenuItem item{std::move(id), std::move(text), enabled, std::move(accelerator)};
  if (auto st = core->backend->create_menu_item(item); !st) return std::move(st).take_error();
  return item;
}

Result<Menu> AppHandle::menu(std::vector<MenuItem> items) const {
  auto core = core_.lock();
  if (auto st = main_thread_only(core); !st) return std::move(st).take_error();
  Menu m{std::move(items)};
  if (auto st = core->backend->create_menu(m); !st) return std::move(st).take_error();
  return m;
}

Status AppHandle::note_activation(Activation activation) const {
  auto core = core_.lock();
  if (auto st = main_thread_only(core); !st) return st;
  core->backend->set_activation(activation);
  return {};
}

Status AppHandle::create_tray(TrayConfig tray) const {
  auto core = core_.lock();
  if (auto st = main_thread_only(core); !st) return st;
  TraySpec spec;
  spec.id = std::move(tray.id);
  spec.icon = std::move(tray.icon);
  spec.tooltip = std::move(tray.tooltip);
  spec.menu = std::move(tray.menu);
  spec.show_menu_on_left_click = tray.show_menu_on_left_click;
  AppHandle self = *this;
  if (tray.on_menu_event)
    spec.on_menu_event = [self, f = std::move(tray.on_menu_event)](std::string_view id) {
      f(self, id);
    };
  if (tray.on_icon_event)
    spec.on_icon_event = [self, f = std::move(tray.on_icon_event)](const TrayIconEvent& e) {
      f(self, e);
    };
  return core->backend->create_tray(std::move(spec));
}

std::string AppHandle::product_name() const {
  auto core = core_.lock();
  return core ? core->config.product_name : std::string();
}

std::string AppHandle::version() const {
  auto core = core_.lock();
  return core ? core->config.version : std::string();
}

std::string AppHandle::identifier() const {
  auto core = core_.lock();
  return core ? core->config.identifier : std::string();
}

std::optional<Icon> AppHandle::default_window_icon() const {
  auto core = core_.lock();
  return core ? core->config.default_window_icon : std::nullopt;
}

nlohmann::ordered_json AppHandle::plugin_settings(std::string_view plugin) const {
  auto core = core_.lock();
  if (!core || !core->config.plugin_settings.is_object()) return nullptr;
  auto it = core->config.plugin_settings.find(std::string(plugin));
  return it == core->config.plugin_settings.end() ? nlohmann::ordered_json() : *it;
}

Result<AppPaths> AppHandle::paths() const {
  auto core = core_.lock();
  if (!core) return err("the application has ended");
  return detail::app_paths(core->config.identifier);
}

// --- Window ---

Status Window::act(WindowAction action) const {
  auto core = app_.core_.lock();
  if (auto st = main_thread_only(core); !st) return st;
  if (!core->window_alive(label_)) return err(fmt::format("window {} not found", label_));
  return core->backend->window_action(label_, action);
}

Result<bool> Window::query(WindowQuery q) const {
  auto core = app_.core_.lock();
  if (auto st = main_thread_only(core); !st) return std::move(st).take_error();
  if (!core->window_alive(label_)) return err(fmt::format("window {} not found", label_));
  return core->backend->window_query(label_, q);
}

Status Window::show() const { return act(WindowAction::Show); }
Status Window::hide() const { return act(WindowAction::Hide); }
Status Window::minimize() const { return act(WindowAction::Minimize); }
Status Window::unminimize() const { return act(WindowAction::Unminimize); }
Status Window::set_focus() const { return act(WindowAction::SetFocus); }
Status Window::set_always_on_top(bool on_top) const {
  return act(on_top ? WindowAction::SetAlwaysOnTop : WindowAction::ClearAlwaysOnTop);
}
Status Window::request_user_attention(Attention kind) const {
  return act(kind == Attention::Critical ? WindowAction::RequestAttentionCritical
                                         : WindowAction::RequestAttentionInformational);
}
Status Window::start_dragging() const { return act(WindowAction::StartDragging); }
Status Window::toggle_maximize() const { return act(WindowAction::ToggleMaximize); }

Status Window::close() const {
  auto core = app_.core_.lock();
  if (auto st = main_thread_only(core); !st) return st;
  return core->request_close(label_);
}

Result<bool> Window::is_visible() const { return query(WindowQuery::Visible); }
Result<bool> Window::is_minimized() const { return query(WindowQuery::Minimized); }
Result<bool> Window::is_maximized() const { return query(WindowQuery::Maximized); }
Result<bool> Window::is_focused() const { return query(WindowQuery::Focused); }

Result<Position> Window::outer_position() const {
  auto core = app_.core_.lock();
  if (auto st = main_thread_only(core); !st) return std::move(st).take_error();
  if (!core->window_alive(label_)) return err(fmt::format("window {} not found", label_));
  return core->backend->window_position(label_);
}

// --- Responder ---

struct Responder::State {
  std::string command;
  std::function<void(CallReply)> deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, std::function<void(CallReply)> deliver)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

Responder::Responder(Responder&& other) noexcept : state_(std::move(other.state_)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (pending())
      answer({false, fmt::format("Command {} ended without a reply", state_->command)});
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (pending()) answer({false, fmt::format("Command {} ended without a reply", state_->command)});
}

bool Responder::pending() const { return state_ && !state_->answered.load(); }

void Responder::resolve_raw(std::string json_text) { answer({true, std::move(json_text)}); }

void Responder::reject(std::string error) { answer({false, std::move(error)}); }

void Responder::answer(CallReply reply) {
  if (!state_ || state_->answered.exchange(true)) return;
  try {
    if (state_->deliver) state_->deliver(std::move(reply));
  } catch (...) {
  }
}

// --- Invoke ---

Invoke::Invoke(AppHandle app, std::string command, CallBody body, Caller caller,
               Responder responder)
    : app_(std::move(app)),
      command_(std::move(command)),
      body_(std::move(body)),
      caller_(std::move(caller)),
      responder_(std::move(responder)) {}

void Invoke::set_grants(std::vector<CommandGrant> grants, std::vector<GrantScope> command_scopes,
                        std::optional<GrantScope> global_scope) {
  grants_ = std::move(grants);
  command_scopes_ = std::move(command_scopes);
  global_scope_ = std::move(global_scope);
}

// --- App ---

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return core_ ? core_->handle() : AppHandle(); }

int App::run(RunEventHandler handler) { return core_ ? core_->run(std::move(handler)) : 1; }

// --- Builder ---

struct Builder::Parts {
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  WindowEventHandler window_handler;
  SetupHook setup_hook;
  InvokeHandler invoke_handler;
};

Builder::Builder(std::unique_ptr<Backend> backend) : parts_(std::make_unique<Parts>()) {
  parts_->backend = std::move(backend);
}

Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  parts_->states.emplace(type, std::move(value));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}

Result<App> Builder::build(ShellConfig config) {
  if (!parts_ || !parts_->backend) return err("no window system backend");
  if (config.identifier.empty()) return err("the application has no identifier");
  for (std::size_t i = 0; i < config.windows.size(); ++i)
    for (std::size_t j = i + 1; j < config.windows.size(); ++j)
      if (config.windows[i].label == config.windows[j].label)
        return err(fmt::format("two windows are labelled {}", config.windows[i].label));

  auto core = std::make_shared<detail::AppCore>(std::move(parts_->backend), std::move(config));
  core->plugins.push_back(detail::make_event_plugin(*core));
  core->plugins.push_back(detail::make_window_plugin(*core));
  for (auto& p : parts_->plugins) core->plugins.push_back(std::move(p));
  core->states = std::move(parts_->states);
  core->window_handler = std::move(parts_->window_handler);
  core->setup_hook = std::move(parts_->setup_hook);
  core->invoke_handler = std::move(parts_->invoke_handler);
  parts_ = std::make_unique<Parts>();

  auto app = core->handle();
  for (auto& p : core->plugins) {
    if (auto st = p->setup(app); !st)
      return err(fmt::format("plug-in {} failed to set up: {}", p->name(), st.error()));
  }
  if (auto st = core->backend->open(); !st) return err(st.error());
  return App(std::move(core));
}

}  // namespace zv::shell
