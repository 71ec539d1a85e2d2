// A backend without a window system, for tests: it records what the shell
// asks of it (windows, window operations, events, tray) and lets a test
// play the page and the user (page calls, close requests, moves, tray
// clicks). The application runs on a thread of its own (HeadlessRun); the
// driver calls below are made from the test's thread and wait until the
// main loop has handled them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace zv::shell::headless {

struct DeliveredEvent {
  std::string window;
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const DeliveredEvent&) const = default;
};

struct WindowRecord {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool always_on_top = false;
  bool destroyed = false;
  Position position;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // --- Backend ---
  Status init(BackendHost& host, const ShellConfig& config) override;
  Status create_window(const WindowConfig& config) override;
  void set_activation(const Activation& activation) override;
  void deliver_event(std::string_view window, std::string_view event,
                     std::string_view payload_json) override;
  Status window_action(std::string_view window, WindowAction action) override;
  Result<bool> window_query(std::string_view window, WindowQuery query) override;
  Result<Position> window_position(std::string_view window) override;
  Status create_menu_item(const MenuItem& item) override;
  Status create_menu(const Menu& menu) override;
  Status create_tray(TraySpec tray) override;
  void post(std::function<void()> task) override;
  void run_loop() override;
  void quit() override;

  // --- playing the page and the user (test thread; waits for the loop) ---
  // Apart from call(), these first wait until the loop runs.

  // The waits below end after 60 s with a std::runtime_error naming what
  // never happened, so that a stuck test fails instead of hanging.

  // A page call; returns its one answer.
  CallReply call(std::string command, nlohmann::json args = nlohmann::json::object(),
                 Caller caller = {});
  CallReply call_body(std::string command, CallBody body, Caller caller = {});
  // Every answer the shell gave so far, over all calls; equal to
  // calls_made() once all calls are answered, since each gets exactly one.
  std::size_t replies_received() const;
  std::size_t calls_made() const;

  void request_close(std::string window);  // the window manager's close
  void move_window(std::string window, Position to);
  void click_tray(TrayIconEvent event);
  void choose_menu_item(std::string item_id);
  // Fetches an asset as the webview would.
  std::optional<AssetResponse> fetch(std::string path);

  // Waits until everything queued to the main loop before this call ran.
  void sync();
  // Waits until run_loop() has started (the setup hook has returned).
  void wait_running();

  // --- what happened (any thread) ---
  std::vector<DeliveredEvent> events() const;
  std::vector<std::string> window_log() const;  // "show main", "hide main", ...
  // What each focus request was presented with, in order.
  std::vector<Activation> focus_activations() const;
  std::optional<WindowRecord> window(std::string_view label) const;
  std::optional<TraySpec> tray() const;
  std::vector<std::string> page_scripts() const;
  bool loop_running() const;

  // --- failure injection (any thread) ---
  // The next window actions/queries of this kind on `window` fail with `text`.
  void fail_action(std::string window, WindowAction action, std::string text);
  void fail_query(std::string window, WindowQuery query, std::string text);
  // Make query answer `value` instead of the recorded state.
  void set_query(std::string window, WindowQuery query, bool value);
  // "menu_item", "menu" or "tray" creation fails with `text`.
  void fail_creation(std::string what, std::string text);
  // Plays a display that does not say where windows are (Wayland):
  // window_position fails and a move sends no Moved event.
  void report_no_positions();

 private:
  void run_on_loop(std::function<void()> task);
  WindowRecord* find(std::string_view window) REQUIRES(mutex_);

  mutable zv::Mutex mutex_;
  zv::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  // Set by init(), before the loop runs; read-only afterwards.
  std::thread::id loop_thread_;
  BackendHost* host_ = nullptr;

  std::vector<std::pair<std::string, WindowRecord>> windows_ GUARDED_BY(mutex_);
  std::vector<DeliveredEvent> events_ GUARDED_BY(mutex_);
  std::vector<std::string> window_log_ GUARDED_BY(mutex_);
  Activation activation_ GUARDED_BY(mutex_);
  std::vector<Activation> focus_activations_ GUARDED_BY(mutex_);
  std::optional<TraySpec> tray_ GUARDED_BY(mutex_);
  std::vector<std::string> page_scripts_ GUARDED_BY(mutex_);
  std::size_t calls_made_ GUARDED_BY(mutex_) = 0;
  std::size_t replies_received_ GUARDED_BY(mutex_) = 0;
  std::map<std::pair<std::string, int>, std::string> action_failures_ GUARDED_BY(mutex_);
  std::map<std::pair<std::string, int>, std::string> query_failures_ GUARDED_BY(mutex_);
  std::map<std::pair<std::string, int>, bool> query_values_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> creation_failures_ GUARDED_BY(mutex_);
  bool no_positions_ GUARDED_BY(mutex_) = false;
};

// Runs an App on a thread of its own and joins it at the end.
class HeadlessRun {
 public:
  HeadlessRun(App app, HeadlessBackend* backend, RunEventHandler handler = {});
  ~HeadlessRun();  // stops a loop that is still running, then joins
  HeadlessRun(const HeadlessRun&) = delete;
  HeadlessRun& operator=(const HeadlessRun&) = delete;

  const AppHandle& handle() const { return handle_; }
  // Waits for App::run to return (60 s at most, then throws); its exit code.
  int wait();
  bool finished() const;

 private:
  App app_;
  HeadlessBackend* backend_;
  AppHandle handle_;
  mutable zv::Mutex mutex_;
  zv::CondVar cv_;
  std::optional<int> code_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// A builder on a fresh headless backend; `backend` points at it.
Builder make_builder(HeadlessBackend*& backend);

// One window "main" on kAppOrigin, the given identifier, product "Test".
ShellConfig test_config(std::string identifier = "test.zv.shell");

}  // namespace zv::shell::headless
