// What the parts of the GTK backend share: gtk_backend.cpp (setting up, the
// loop and automation sessions), gtk_backend_page.cpp (what a page may reach
// and do), gtk_backend_window.cpp (windows) and gtk_backend_tray.cpp (the
// tray icon). Not for callers: they use shell/gtk/gtk_backend.hpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/log_throttle.hpp"
#include "base/thread_safety.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace zv::shell::gtk {

namespace parts {

inline constexpr std::string_view kLog = "zv_shell::gtk";

using nlohmann::json;

// Work handed to the main loop from any thread. One idle source drains the
// whole queue, so tasks run strictly in the order they were posted.
struct PostQueue {
  zv::Mutex mutex;
  std::deque<std::function<void()>> items GUARDED_BY(mutex);
  bool scheduled GUARDED_BY(mutex) = false;
  bool closed GUARDED_BY(mutex) = false;

  static void push(const std::shared_ptr<PostQueue>& self, std::function<void()> fn) {
    zv::MutexLock lock(self->mutex);
    if (self->closed) return;
    self->items.push_back(std::move(fn));
    if (self->scheduled) return;
    self->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &PostQueue::drain, new std::shared_ptr<PostQueue>(self),
                    [](gpointer p) { delete static_cast<std::shared_ptr<PostQueue>*>(p); });
  }

  static gboolean drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<PostQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      zv::MutexLock lock(self->mutex);
      batch.swap(self->items);
      self->scheduled = false;
    }
    for (auto& fn : batch) {
      try {
        fn();
      } catch (const std::exception& e) {
        log::error(kLog, "[shell] posted task failed: {}", e.what());
      }
    }
    return G_SOURCE_REMOVE;
  }

  void close() {
    zv::MutexLock lock(mutex);
    closed = true;
    items.clear();
  }
};

GdkPixbuf* pixbuf_of(const Icon& icon);

struct Window {
  GtkBackend::Impl* owner = nullptr;
  WindowConfig config;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::string key;
  std::string event_key;  // carried by every event delivery
  std::string committed_uri;
  bool page_called = false;  // the committed document has reached the core
  // The last primary press on the page, the anchor of a window drag.
  bool have_press = false;
  guint press_button = GDK_BUTTON_PRIMARY;
  int press_x = 0;
  int press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  int last_x = INT_MIN;
  int last_y = INT_MIN;
  int last_width = -1;
  int last_height = -1;
  // Always-on-top is cleared once the focus asked for has arrived: a window
  // manager that restacks a window leaving the top layer below the focused
  // one would otherwise put it back under the window it was to come over.
  bool focus_asked = false;
  guint drop_above_timer = 0;  // pending clear, with a time limit
  // The page of a hidden window rests, and every event handed to it costs
  // both processes a script run. So the events for a hidden window wait
  // here, in the order emitted, and go out when the window is shown, when
  // the page calls the core (before the call is run), or once
  // kHeldEventsLimit wait. While a call of the page is unanswered nothing
  // waits: an event then never reaches the page after a reply sent after it.
  std::vector<std::pair<std::string, std::string>> held_events;     // name, payload
  std::shared_ptr<int> calls_in_flight = std::make_shared<int>(0);  // main thread only

  void drop_above() {
    if (drop_above_timer) g_source_remove(drop_above_timer);
    drop_above_timer = 0;
    gtk_window_set_keep_above(GTK_WINDOW(widget), FALSE);
  }
  void cancel_drop_above() {
    if (drop_above_timer) g_source_remove(drop_above_timer);
    drop_above_timer = 0;
  }
};

struct TrayItem {
  GtkBackend::Impl* owner;
  std::string id;
};

}  // namespace parts

using parts::json;
using parts::kLog;
using parts::pixbuf_of;
using parts::PostQueue;
using parts::TrayItem;
using parts::Window;

struct GtkBackend::Impl {
  GtkBackendOptions options;
  BackendHost* host = nullptr;
  std::optional<Icon> window_icon;
  std::thread::id main_thread;
  std::shared_ptr<PostQueue> queue = std::make_shared<PostQueue>();
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // A WebDriver session drives the main window (test builds only).
  bool automation = false;
  // The display's GL is drawn by the CPU: pages are then painted without
  // GPU compositing, which there only adds a full-window composite per frame.
  bool software_gl = false;
  std::string product_name;
  std::string version;

  // For the next focus request; see Activation.
  Activation activation;

  std::function<void(std::string_view)> on_tray_menu;
  std::vector<std::unique_ptr<TrayItem>> tray_items;
  GtkWidget* tray_menu = nullptr;
  GObject* tray = nullptr;
  std::string tray_dir;
  std::string tray_file;

  // A page, or a frame in it, can repeat these at will.
  log::Throttle refused_calls{5, std::chrono::seconds(10)};
  log::Throttle blocked_frames{5, std::chrono::seconds(10)};

  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() || !it->second->widget ? nullptr : it->second.get();
  }

  static bool own(std::string_view url) { return origin_of(url) == kAppOrigin; }

  // gtk_backend_page.cpp: what the page may reach and do
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* message_reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                            gpointer data);
  // Hands one event to the window's document, if it is ours.
  static void send_event(Window& window, std::string_view event, std::string_view payload_json);
  // Sends the events that waited while the window was hidden.
  static void release_events(Window& window);
  static constexpr std::size_t kHeldEventsLimit = 64;

  // gtk_backend_window.cpp: window events
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_show(GtkWidget*, gpointer data);

  // gtk_backend.cpp: automation
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);

  // gtk_backend_tray.cpp
  static void on_tray_item(GtkMenuItem*, gpointer data);
  // Takes the tray icon down and removes its folder; once is enough.
  void drop_tray();
};

}  // namespace zv::shell::gtk
