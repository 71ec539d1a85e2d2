/*
 * Simulates a window system in memory: what the shell asks for is kept as records behind one
 * mutex, and a queue of tasks serves as the main loop. run_loop() takes tasks in order on its own
 * thread, while driver calls from a test's thread post a task and sleep on the condition variable
 * until it is done, the loop has quit or the time limit passes. Page calls, window events and tray
 * handlers are invoked with the mutex released, so that they can call back into the backend.
 * HeadlessRun gives the application its thread and passes the exit code to the waiting test.
 */
#include "shell/headless/headless.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace zv::shell::headless {
namespace {

// The driver's waits end here at the latest, so that a test whose loop or
// call never answers fails with a message instead of hanging.
constexpr std::chrono::seconds kDriverLimit{60};

// Throws in the waiting thread only; the loop and the task it waited for carry on. A typical text
// is "headless backend: gave up after 60 s waiting for the main loop to start".
[[noreturn]] void gave_up(std::string_view what) {
  throw std::runtime_error(fmt::format("headless backend: gave up after {} s waiting for {}",
                                       kDriverLimit.count(), what));
}

}  // namespace

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

// Must run on the thread that later runs the loop: run_on_loop() compares against the id stored
// here to decide whether it may run a task directly.
Status HeadlessBackend::init(BackendHost& host, const ShellConfig&) {
  zv::MutexLock lock(mutex_);
  host_ = &host;
  loop_thread_ = std::this_thread::get_id();
  page_scripts_ = host.page_scripts();
  return {};
}

Status HeadlessBackend::create_window(const WindowConfig& config) {
  zv::MutexLock lock(mutex_);
  WindowRecord r;
  r.config = config;
  r.visible = config.visible;
  // A window created hidden never starts focused: visible = false with focus = true gives focused
  // = false.
  r.focused = config.visible && config.focus;
  r.always_on_top = config.always_on_top;
  r.position = config.position.value_or(Position{});
  windows_.emplace_back(config.label, std::move(r));
  window_log_.push_back("create " + config.label);
  return {};
}

// Skips destroyed windows, so later operations on such a label report "not found". The pointer
// leads into windows_, which create_window() may reallocate, so use it only while the lock is
// held.
WindowRecord* HeadlessBackend::find(std::string_view window) {
  for (auto& [label, record] : windows_)
    if (label == window && !record.destroyed) return &record;
  return nullptr;
}

void HeadlessBackend::deliver_event(std::string_view window, std::string_view event,
                                    std::string_view payload_json) {
  zv::MutexLock lock(mutex_);
  events_.push_back({std::string(window), std::string(event), std::string(payload_json)});
}

void HeadlessBackend::set_activation(const Activation& activation) {
  zv::MutexLock lock(mutex_);
  activation_ = activation;
}

std::vector<Activation> HeadlessBackend::focus_activations() const {
  zv::MutexLock lock(mutex_);
  return focus_activations_;
}

Status HeadlessBackend::window_action(std::string_view window, WindowAction action) {
  zv::MutexLock lock(mutex_);
  // Logged before any check, so the log also shows actions that were made to fail or that named an
  // unknown window.
  window_log_.push_back(fmt::format("{} {}", to_string(action), window));
  // The injected failure is not erased once used: it applies to each later action of this kind on
  // this window, and the record stays unchanged.
  if (auto it = action_failures_.find({std::string(window), static_cast<int>(action)});
      it != action_failures_.end())
    return err(it->second);
  WindowRecord* r = find(window);
  if (!r) return err(fmt::format("window {} not found", window));
  switch (action) {
    case WindowAction::Show:
      r->visible = true;
      break;
    case WindowAction::Hide:
      r->visible = false;
      r->focused = false;
      break;
    case WindowAction::Minimize:
      r->minimized = true;
      r->focused = false;
      break;
    case WindowAction::Unminimize:
      r->minimized = false;
      break;
    case WindowAction::SetFocus:
      // Focus sticks only to a window that can be seen. Asked of a hidden or minimized one, the
      // action still succeeds and is recorded below, but focused becomes false.
      r->focused = r->visible && !r->minimized;
      // Taking the activation out leaves an empty one behind, so each is presented with one focus
      // request at most. Two SetFocus actions after a single set_activation() record that
      // activation, then an empty one.
      focus_activations_.push_back(std::exchange(activation_, {}));
      break;
    case WindowAction::SetAlwaysOnTop:
      r->always_on_top = true;
      break;
    case WindowAction::ClearAlwaysOnTop:
      r->always_on_top = false;
      break;
    case WindowAction::ToggleMaximize:
      r->maximized = !r->maximized;
      break;
    case WindowAction::Destroy:
      // The record is kept and only marked, so window() can still show a test how the window
      // ended.
      r->destroyed = true;
      r->visible = false;
      break;
    // These have no state to keep; the entry in the window log is their only trace.
    case WindowAction::RequestAttentionInformational:
    case WindowAction::RequestAttentionCritical:
    case WindowAction::StartDragging:
      break;
  }
  return {};
}

Result<bool> HeadlessBackend::window_query(std::string_view window, WindowQuery query) {
  zv::MutexLock lock(mutex_);
  // The enum is stored as an int to form the map key, the same way fail_query() and set_query()
  // build theirs.
  const std::pair<std::string, int> key{std::string(window), static_cast<int>(query)};
  // An injected failure wins over an injected value, and both win over the record. They are looked
  // up before the window is, so they also answer for a label that was never created.
  if (auto it = query_failures_.find(key); it != query_failures_.end()) return err(it->second);
  if (auto it = query_values_.find(key); it != query_values_.end()) return it->second;
  WindowRecord* r = find(window);
  if (!r) return err(fmt::format("window {} not found", window));
  switch (query) {
    case WindowQuery::Visible:
      return r->visible;
    case WindowQuery::Minimized:
      return r->minimized;
    case WindowQuery::Maximized:
      return r->maximized;
    case WindowQuery::Focused:
      return r->focused;
  }
  return false;
}

Result<Position> HeadlessBackend::window_position(std::string_view window) {
  zv::MutexLock lock(mutex_);
  WindowRecord* r = find(window);
  if (!r) return err(fmt::format("window {} not found", window));
  if (no_positions_) return err("the display does not report window positions");
  return r->position;
}

Status HeadlessBackend::create_menu_item(const MenuItem&) {
  zv::MutexLock lock(mutex_);
  if (auto it = creation_failures_.find("menu_item"); it != creation_failures_.end())
    return err(it->second);
  return {};
}

Status HeadlessBackend::create_menu(const Menu&) {
  zv::MutexLock lock(mutex_);
  if (auto it = creation_failures_.find("menu"); it != creation_failures_.end())
    return err(it->second);
  return {};
}

Status HeadlessBackend::create_tray(TraySpec tray) {
  zv::MutexLock lock(mutex_);
  if (auto it = creation_failures_.find("tray"); it != creation_failures_.end())
    return err(it->second);
  // Reached only when no failure is injected, so a failed creation leaves an earlier tray in
  // place; a successful one replaces it.
  tray_ = std::move(tray);
  return {};
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    zv::MutexLock lock(mutex_);
    // After quit() nobody would run the task, so it is dropped silently. Waiters therefore have to
    // watch quit_ as well as their own result.
    if (quit_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void HeadlessBackend::run_loop() {
  zv::MutexLock lock(mutex_);
  running_ = true;
  cv_.notify_all();
  while (!quit_) {
    if (queue_.empty()) {
      // Waiting releases the mutex and takes it back on waking. The loop then tests quit_ and the
      // queue again, as other waiters share this condition variable and a wake-up may not concern
      // this thread.
      cv_.wait(mutex_);
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked because it may post, quit or operate on windows, all of which lock
    // the same mutex.
    lock.unlock();
    task();
    lock.lock();
  }
  running_ = false;
  // Tasks still queued at quit are discarded, not run. A quit() made inside a task lets that task
  // finish and then ends the loop.
  queue_.clear();
  cv_.notify_all();
}

void HeadlessBackend::quit() {
  {
    zv::MutexLock lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessBackend::run_on_loop(std::function<void()> task) {
  // Already on the loop's thread, waiting for a queued task would block the very loop that has to
  // run it, so the task runs at once.
  if (std::this_thread::get_id() == loop_thread_) {
    task();
    return;
  }
  // Behind whatever the shell queued before its loop started.
  wait_running();
  // Shared with the queued task, so the flag outlives this call if the wait gives up before the
  // task has run.
  auto done = std::make_shared<bool>(false);
  post([this, task = std::move(task), done] {
    task();
    {
      zv::MutexLock lock(mutex_);
      *done = true;
    }
    cv_.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + kDriverLimit;
  zv::MutexLock lock(mutex_);
  // Ends on quit too, so returning does not prove that the task ran. The condition is tested again
  // after a timeout, so a result arriving right at the deadline still counts.
  while (!*done && !quit_)
    if (!cv_.wait_until(mutex_, deadline) && !*done && !quit_)
      gave_up("the main loop to run a driver task");
}

CallReply HeadlessBackend::call(std::string command, nlohmann::json args, Caller caller) {
  return call_body(std::move(command), CallBody(std::move(args)), std::move(caller));
}

// Does not wait for the loop to start: the call is queued and handled once it runs. Call it from
// another thread than the loop's, since it blocks until the answer comes, which may be long after
// on_page_call() has returned.
CallReply HeadlessBackend::call_body(std::string command, CallBody body, Caller caller) {
  auto answer = std::make_shared<std::optional<CallReply>>();
  // Built before the command is moved into the task, as the timeout message still needs it.
  const std::string what = "the answer to " + command;
  post([this, command = std::move(command), body = std::move(body), caller = std::move(caller),
        answer]() mutable {
    {
      zv::MutexLock lock(mutex_);
      // Counted when the task runs, so a call dropped because of quit is not included.
      ++calls_made_;
    }
    PageCall call;
    call.caller = std::move(caller);
    call.command = std::move(command);
    call.body = std::move(body);
    call.reply = [this, answer](CallReply reply) {
      {
        zv::MutexLock lock(mutex_);
        // Every answer is counted but only the first is kept, so a second answer to one call shows
        // up as replies_received() exceeding calls_made().
        ++replies_received_;
        if (!*answer) *answer = std::move(reply);
      }
      cv_.notify_all();
    };
    host_->on_page_call(std::move(call));
  });
  const auto deadline = std::chrono::steady_clock::now() + kDriverLimit;
  zv::MutexLock lock(mutex_);
  while (!answer->has_value() && !quit_)
    if (!cv_.wait_until(mutex_, deadline) && !answer->has_value() && !quit_) gave_up(what);
  // The loop quit before an answer came, so the caller gets a failed reply instead of an
  // exception.
  if (!*answer) return CallReply{false, "the application has ended"};
  return **answer;
}

std::size_t HeadlessBackend::replies_received() const {
  zv::MutexLock lock(mutex_);
  return replies_received_;
}

std::size_t HeadlessBackend::calls_made() const {
  zv::MutexLock lock(mutex_);
  return calls_made_;
}

void HeadlessBackend::request_close(std::string window) {
  // Only tells the host. The record changes when the shell reacts with a window action such as
  // Destroy.
  run_on_loop([this, window] { host_->on_close_requested(window); });
}

void HeadlessBackend::move_window(std::string window, Position to) {
  run_on_loop([this, window, to] {
    {
      zv::MutexLock lock(mutex_);
      // The new position is stored even when positions are not reported; only the Moved event is
      // withheld.
      if (WindowRecord* r = find(window)) r->position = to;
      if (no_positions_) return;
    }
    host_->on_window_event(window, WindowEvent(WindowEvent::Kind::Moved, to));
  });
}

void HeadlessBackend::report_no_positions() {
  zv::MutexLock lock(mutex_);
  no_positions_ = true;
}

void HeadlessBackend::click_tray(TrayIconEvent event) {
  run_on_loop([this, event] {
    std::function<void(const TrayIconEvent&)> handler;
    {
      zv::MutexLock lock(mutex_);
      // Copied out under the lock and called after its release; without a tray or a handler the
      // click does nothing.
      if (tray_) handler = tray_->on_icon_event;
    }
    if (handler) handler(event);
  });
}

void HeadlessBackend::choose_menu_item(std::string item_id) {
  run_on_loop([this, item_id] {
    std::function<void(std::string_view)> handler;
    {
      zv::MutexLock lock(mutex_);
      if (tray_) handler = tray_->on_menu_event;
    }
    // The id is passed on as given, with no check that the tray's menu holds such an item.
    if (handler) handler(item_id);
  });
}

std::optional<AssetResponse> HeadlessBackend::fetch(std::string path) {
  std::optional<AssetResponse> out;
  run_on_loop([&] { out = host_->resolve_asset(path); });
  return out;
}

void HeadlessBackend::sync() {
  // Tasks run in queue order, so once this empty one has run, those posted before it have too.
  run_on_loop([] {});
}

void HeadlessBackend::wait_running() {
  const auto deadline = std::chrono::steady_clock::now() + kDriverLimit;
  zv::MutexLock lock(mutex_);
  // Also returns when the loop quit before this thread saw it running.
  while (!running_ && !quit_)
    if (!cv_.wait_until(mutex_, deadline) && !running_ && !quit_) gave_up("the main loop to start");
}

std::vector<DeliveredEvent> HeadlessBackend::events() const {
  zv::MutexLock lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessBackend::window_log() const {
  zv::MutexLock lock(mutex_);
  return window_log_;
}

std::optional<WindowRecord> HeadlessBackend::window(std::string_view label) const {
  zv::MutexLock lock(mutex_);
  for (const auto& [l, record] : windows_)
    if (l == label) return record;
  return std::nullopt;
}

std::optional<TraySpec> HeadlessBackend::tray() const {
  zv::MutexLock lock(mutex_);
  return tray_;
}

std::vector<std::string> HeadlessBackend::page_scripts() const {
  zv::MutexLock lock(mutex_);
  return page_scripts_;
}

bool HeadlessBackend::loop_running() const {
  zv::MutexLock lock(mutex_);
  return running_;
}

void HeadlessBackend::fail_action(std::string window, WindowAction action, std::string text) {
  zv::MutexLock lock(mutex_);
  action_failures_[{std::move(window), static_cast<int>(action)}] = std::move(text);
}

void HeadlessBackend::fail_query(std::string window, WindowQuery query, std::string text) {
  zv::MutexLock lock(mutex_);
  query_failures_[{std::move(window), static_cast<int>(query)}] = std::move(text);
}

void HeadlessBackend::set_query(std::string window, WindowQuery query, bool value) {
  zv::MutexLock lock(mutex_);
  query_values_[{std::move(window), static_cast<int>(query)}] = value;
}

void HeadlessBackend::fail_creation(std::string what, std::string text) {
  zv::MutexLock lock(mutex_);
  creation_failures_[std::move(what)] = std::move(text);
}

// --- HeadlessRun ---

HeadlessRun::HeadlessRun(App app, HeadlessBackend* backend, RunEventHandler handler)
    : app_(std::move(app)), backend_(backend), handle_(app_.handle()) {
  // Started in the body, when the other members the thread uses are already constructed.
  thread_ = std::thread([this, handler = std::move(handler)]() mutable {
    const int code = app_.run(std::move(handler));
    {
      zv::MutexLock lock(mutex_);
      code_ = code;
    }
    cv_.notify_all();
  });
}

HeadlessRun::~HeadlessRun() {
  // Quit is posted rather than called directly, so tasks queued earlier still run first, and a
  // loop that has not started yet finds it in its queue.
  if (!finished() && backend_) backend_->post([b = backend_] { b->quit(); });
  if (thread_.joinable()) thread_.join();
}

int HeadlessRun::wait() {
  int code = 0;
  {
    const auto deadline = std::chrono::steady_clock::now() + kDriverLimit;
    zv::MutexLock lock(mutex_);
    // A timeout throws with the thread still running; joining it is then left to the destructor.
    while (!code_.has_value())
      if (!cv_.wait_until(mutex_, deadline) && !code_.has_value())
        gave_up("the application to end");
    code = *code_;
  }
  // The code stays stored and the join is guarded, so a second wait() returns the same value.
  if (thread_.joinable()) thread_.join();
  return code;
}

bool HeadlessRun::finished() const {
  zv::MutexLock lock(mutex_);
  return code_.has_value();
}

Builder make_builder(HeadlessBackend*& backend) {
  auto b = std::make_unique<HeadlessBackend>();
  // The raw pointer is taken before ownership moves to the builder, and is valid only as long as
  // the new owner keeps the backend.
  backend = b.get();
  return Builder(std::move(b));
}

ShellConfig test_config(std::string identifier) {
  ShellConfig config;
  config.product_name = "Test";
  config.version = "0.0.1";
  config.identifier = std::move(identifier);
  WindowConfig main;
  main.label = std::string(kMainWindow);
  main.title = "Test";
  config.windows.push_back(main);
  return config;
}

}  // namespace zv::shell::headless
