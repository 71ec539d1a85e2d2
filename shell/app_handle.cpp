// What the application's own code holds: AppHandle (events to the page, exit
// and restart, the main-loop queue, managed state, plug-ins, windows, the
// tray and menus, the product's names and paths) and Window, each reaching
// the running application through a weak link that ends with it.
#include <fmt/format.h>

#include "base/thread_safety.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"

namespace zv::shell {

// --- CoreLink ---

namespace detail {

// Link copies reach the application through one shared gate, so closing it once cuts off every
// handle that shares it. The core is held weakly because the core keeps a link itself: a strong
// pointer here would form a cycle, and the core would never be destroyed.
struct CoreLink::Gate {
  zv::Mutex mutex;
  bool open GUARDED_BY(mutex) = true;
  std::weak_ptr<AppCore> core;  // set once, before the link is handed out
};

CoreLink::CoreLink(const std::shared_ptr<AppCore>& core) : gate_(std::make_shared<Gate>()) {
  gate_->core = core;
}

// Gives a strong reference that keeps the core alive for the caller's use, or null when the link
// is empty, the gate is closed or the core is gone. The flag is tested under the mutex, so once
// close() has returned no further lock() succeeds; references obtained earlier stay valid.
std::shared_ptr<AppCore> CoreLink::lock() const {
  if (!gate_) return nullptr;
  zv::MutexLock lock(gate_->mutex);
  return gate_->open ? gate_->core.lock() : nullptr;
}

bool CoreLink::expired() const {
  if (!gate_) return true;
  zv::MutexLock lock(gate_->mutex);
  return !gate_->open || gate_->core.expired();
}

// Const because it changes the shared gate, not the link. There is no way to open it again, and a
// second close has no effect.
void CoreLink::close() const {
  if (!gate_) return;
  zv::MutexLock lock(gate_->mutex);
  gate_->open = false;
}

}  // namespace detail

// --- AppHandle ---

void AppHandle::emit_raw(std::string_view event, std::string payload_json) const {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<detail::AppCore> weak = core;
  // The task owns its strings, since the view's characters may be gone when it runs. It holds the
  // core weakly because the core owns the queue: a strong capture would let a waiting task keep
  // its own core alive. An event whose core has gone by then is dropped.
  core->post([weak, event = std::string(event), payload = std::move(payload_json)] {
    if (auto c = weak.lock()) c->deliver(event, payload);
  });
}

// Only queues the request, even when called on the main thread, so it returns before request_exit
// has run.
void AppHandle::exit(int code) const {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<detail::AppCore> weak = core;
  core->post([weak, code] {
    if (auto c = weak.lock()) c->request_exit(code);
  });
}

void AppHandle::exit_for_update(int code) const {
  // Raised before the exit is queued, so whatever handles that request already sees
  // updater_exit_requested() as true.
  if (auto core = core_.lock()) core->updater_exit_requested.exchange(true);
  exit(code);
}

bool AppHandle::updater_exit_requested() const {
  auto core = core_.lock();
  return core && core->updater_exit_requested.load();
}

void AppHandle::restart() const {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<detail::AppCore> weak = core;
  core->post([weak] {
    if (auto c = weak.lock()) {
      // Set in the same main-thread task as the exit request and just ahead of it, so the flag is
      // up when request_exit(0) runs, and a task that never runs leaves it down.
      c->restart_requested = true;
      c->request_exit(0);
    }
  });
}

// Once the application has ended the task is discarded without notice, so a caller must not wait
// for it unconditionally.
void AppHandle::post(std::function<void()> task) const {
  if (auto core = core_.lock()) core->post(std::move(task));
}

bool AppHandle::on_main_thread() const {
  auto core = core_.lock();
  return core && core->on_main_thread();
}

// The states map is not changed after the build, so it is read without a lock. The result shares
// ownership, so the state stays valid even if the core goes away. Null means either no such type
// or no application.
std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  auto core = core_.lock();
  if (!core) return nullptr;
  auto it = core->states.find(type);
  return it == core->states.end() ? nullptr : it->second;
}

// The core owns these plug-ins and the reference taken here ends on return, so the pointers must
// not be kept beyond the core's life.
std::vector<Plugin*> AppHandle::plugins_erased() const {
  std::vector<Plugin*> out;
  if (auto core = core_.lock())
    for (auto& p : core->plugins) out.push_back(p.get());
  return out;
}

// The window is checked only at this moment. The returned Window holds a handle and a label, so
// its operations look the window up again.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto core = core_.lock();
  if (!core || !core->window_alive(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

namespace {
// Shared precondition of the calls that reach the backend. Null is tested first, so after a
// success the caller may dereference the core.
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
  // The backend sees the item before the caller does; if it refuses, the caller gets the error and
  // no item.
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
  // The backend keeps this for the next SetFocus of any window, which uses it up, so call it just
  // before set_focus().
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
  // The handlers capture a handle, not the core: the icon lives until the process ends and must
  // not keep the application alive with it.
  AppHandle self = *this;
  // An unset handler stays empty in the spec. Wrapping it would give a function that looks set but
  // throws std::bad_function_call when invoked.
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

// Returns a copy of the plug-in's section. JSON null stands alike for an ended application,
// settings that are not an object, and a plug-in without a section.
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
  // A Window can outlive the window it names, so the label is checked on each call, after the
  // thread check and before the backend is asked.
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
  // Any kind other than Critical is sent as informational.
  return act(kind == Attention::Critical ? WindowAction::RequestAttentionCritical
                                         : WindowAction::RequestAttentionInformational);
}
Status Window::start_dragging() const { return act(WindowAction::StartDragging); }
Status Window::toggle_maximize() const { return act(WindowAction::ToggleMaximize); }

Status Window::close() const {
  auto core = app_.core_.lock();
  if (auto st = main_thread_only(core); !st) return st;
  // Takes the shell's close path instead of asking the backend for Destroy, so the close can still
  // be prevented.
  return core->request_close(label_);
}

Result<bool> Window::is_visible() const { return query(WindowQuery::Visible); }
Result<bool> Window::is_minimized() const { return query(WindowQuery::Minimized); }
Result<bool> Window::is_maximized() const { return query(WindowQuery::Maximized); }
Result<bool> Window::is_focused() const { return query(WindowQuery::Focused); }

// Besides the usual checks, this fails where the display does not reveal window positions, as on
// Wayland; callers need a fallback.
Result<Position> Window::outer_position() const {
  auto core = app_.core_.lock();
  if (auto st = main_thread_only(core); !st) return std::move(st).take_error();
  if (!core->window_alive(label_)) return err(fmt::format("window {} not found", label_));
  return core->backend->window_position(label_);
}

}  // namespace zv::shell
