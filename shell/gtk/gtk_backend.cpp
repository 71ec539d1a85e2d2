#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/log_throttle.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/gtk/x11_time.hpp"
#include "shell/permissions.hpp"

#ifdef ZV_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace zv::shell::gtk {
namespace {

constexpr std::string_view kLog = "zv_shell::gtk";
constexpr const char* kChannel = "zv";
constexpr double kMemoryPollSeconds = 60.0;

using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Work handed to the main loop from any thread. One idle source drains the
// whole queue, so tasks run strictly in the order they were posted.
struct PostQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool closed = false;

  static void push(const std::shared_ptr<PostQueue>& self, std::function<void()> fn) {
    std::lock_guard lock(self->mutex);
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
      std::lock_guard lock(self->mutex);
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
    std::lock_guard lock(mutex);
    closed = true;
    items.clear();
  }
};

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<std::string> random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("no random source for the channel key");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// What a log line may say about a URL: its origin, or its scheme alone.
std::string loggable(std::string_view url) {
  auto origin = origin_of(url);
  if (!origin.empty()) return origin;
  return std::string(url.substr(0, url.find(':'))) + ":";
}

// The WebKit half of one page call, answered once on the main thread.
struct PendingReply {
  std::shared_ptr<PostQueue> queue;
  std::thread::id main_thread;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    auto send = [reply = reply, context = context, text = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (std::this_thread::get_id() == main_thread) {
      send();
    } else {
      PostQueue::push(queue, std::move(send));
    }
  }

  void answer(const CallReply& r) {
    if (r.ok) {
      answer("{\"ok\":true,\"data\":" + (r.data.empty() ? std::string("null") : r.data) + "}");
    } else {
      answer(dump(json{{"ok", false}, {"error", r.data}}));
    }
  }

  ~PendingReply() {
    if (!answered) answer(CallReply{false, "the call ended without a reply"});
  }
};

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

}  // namespace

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

  // ---- the application-internal origin

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<AssetResponse> answer;
    if (own(uri)) {
      try {
        answer = self->host->resolve_asset(path_of(uri));
      } catch (const std::exception& e) {
        log::error(kLog, "[shell] asset resolver failed: {}", e.what());
        answer = AssetResponse{500, "text/plain", {}, "internal error"};
      }
    }
    if (!answer) answer = AssetResponse{404, "text/plain", {}, "not found"};
    GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
    if (!answer->mime_type.empty()) {
      webkit_uri_scheme_response_set_content_type(response, answer->mime_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    log::warn(kLog, "[shell] blocked a download");
    webkit_download_cancel(download);
  }

  // ---- page calls

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* message_reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Impl* self = window->owner;
    auto pending = std::make_shared<PendingReply>();
    pending->queue = self->queue;
    pending->main_thread = self->main_thread;
    pending->reply = webkit_script_message_reply_ref(message_reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

    json message;
    if (char* text = jsc_value_to_json(value, 0)) {
      message = json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!message.is_object()) {
      pending->answer(CallReply{false, "invalid call"});
      return TRUE;
    }
    const auto cmd = message.find("cmd");
    const std::string command =
        cmd != message.end() && cmd->is_string() ? cmd->get<std::string>() : std::string();
    // Only the bridge of our own top-level document knows the key: a call
    // without it came from a frame or a page that is not ours.
    const auto key = message.find("key");
    const bool from_bridge = key != message.end() && key->is_string() &&
                             same_key(key->get_ref<const std::string&>(), window->key);
    // The bridge itself reports calls it refused: made with values of another
    // frame's realm.
    const auto foreign = message.find("foreign");
    const bool from_other_realm = foreign != message.end() && *foreign == true;
    if (!from_bridge || from_other_realm || !own(window->committed_uri)) {
      if (auto held = self->refused_calls.admit()) {
        log::warn(kLog, "[shell] refused a call from outside the top frame of our origin (window {}){}",
                  window->config.label, log::held_back_note(*held));
      }
      pending->answer(CallReply{false, not_allowed_text(command)});
      return TRUE;
    }
    if (command.empty()) {
      pending->answer(CallReply{false, "invalid call: no command name"});
      return TRUE;
    }
    if (!window->page_called) {
      window->page_called = true;
      log::debug(kLog, "[shell] the page in window {} called the core", window->config.label);
    }
    const auto args = message.find("args");
    PageCall call;
    call.caller.window = window->config.label;
    call.caller.top_frame = true;
    call.caller.url = window->committed_uri;
    call.command = command;
    call.body = args == message.end() ? json::object() : *args;
    call.reply = [pending](CallReply r) { pending->answer(r); };
    self->host->on_page_call(std::move(call));
    return TRUE;
  }

  // ---- navigation

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && own(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          log::warn(kLog, "[shell] blocked navigation to {}", loggable(uri ? uri : ""));
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        log::warn(kLog, "[shell] blocked a new window");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // The page needs no frames: a document of our origin in one would
        // share the top frame's realm through `parent`.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          if (auto held = window->owner->blocked_frames.admit()) {
            log::warn(kLog, "[shell] blocked a subframe (window {}){}", window->config.label,
                      log::held_back_note(*held));
          }
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);  // never turns into a download
        }
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    log::warn(kLog, "[shell] blocked a new window");
    return nullptr;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      window->committed_uri = uri ? uri : "";
      window->page_called = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      log::debug(kLog, "[shell] page loaded in window {}: {}", window->config.label,
                 path_of(window->committed_uri));
    }
  }

  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                            gpointer data) {
    log::error(kLog, "[shell] the web process of window {} ended",
               static_cast<Window*>(data)->config.label);
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
      window->have_press = true;
      window->press_button = event->button;
      window->press_x = static_cast<int>(event->x_root);
      window->press_y = static_cast<int>(event->y_root);
      window->press_time = event->time;
    }
    return FALSE;
  }

  // ---- window events

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The shell decides; a close it lets pass comes back as Destroy.
    auto* window = static_cast<Window*>(data);
    window->owner->host->on_close_requested(window->config.label);
    return TRUE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    BackendHost* host = window->owner->host;
    if (event->x != window->last_x || event->y != window->last_y) {
      window->last_x = event->x;
      window->last_y = event->y;
      host->on_window_event(window->config.label,
                            WindowEvent(WindowEvent::Kind::Moved, {event->x, event->y}));
    }
    if (event->width != window->last_width || event->height != window->last_height) {
      window->last_width = event->width;
      window->last_height = event->height;
      host->on_window_event(window->config.label, WindowEvent(WindowEvent::Kind::Resized, {},
                                                              {event->width, event->height}));
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    auto* window = static_cast<Window*>(data);
    if (window->drop_above_timer) window->drop_above();
    window->owner->host->on_window_event(window->config.label,
                                         WindowEvent(WindowEvent::Kind::Focused));
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->owner->host->on_window_event(window->config.label,
                                         WindowEvent(WindowEvent::Kind::Unfocused));
    return FALSE;
  }

  // ---- automation

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    log::info(kLog, "[shell] an automation session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_view), self);
  }

  // The session gets the main window's view; the program has no other.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Window* main = self->find(kMainWindow);
    if (!main) {
      log::warn(kLog, "[shell] an automation session asked for a view before the main window");
      return nullptr;
    }
    return main->view;
  }

  // The session closed the view: the program ends the way "Beenden" ends it.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    log::info(kLog, "[shell] the automation session closed window {}", window->config.label);
    window->owner->host->on_exit_signal();
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->cancel_drop_above();
    window->widget = nullptr;
    window->view = nullptr;
  }

  static void on_tray_item(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayItem*>(data);
    // The click's time, for a window this item brings forward. A menu shown
    // by the indicator's host over D-Bus has no event here (0).
    item->owner->activation = Activation{{}, {}, gtk_get_current_event_time()};
    if (item->owner->on_tray_menu) item->owner->on_tray_menu(item->id);
    // Only for what this click brought forward.
    item->owner->activation = {};
  }
};

GtkBackend::GtkBackend(GtkBackendOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

GtkBackend::~GtkBackend() {
  impl_->queue->close();
  for (auto& [label, window] : impl_->windows) {
    window->cancel_drop_above();
    if (window->widget) {
      g_signal_handlers_disconnect_by_data(window->widget, window.get());
      gtk_widget_destroy(window->widget);
    }
  }
  if (impl_->tray) g_object_unref(impl_->tray);
  if (impl_->tray_menu) gtk_widget_destroy(impl_->tray_menu);
  // The folder is ours alone; the indicator may have left files of its own
  // beside the image.
  if (!impl_->tray_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tray_dir, ec);
  }
  if (impl_->context) g_object_unref(impl_->context);
}

Status GtkBackend::open() {
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  return {};
}

Status GtkBackend::init(BackendHost& host, const ShellConfig& config) {
  if (impl_->host) return err("the window system is set up already");
  if (config.automation && !automation_allowed()) {
    return err("this build does not allow automation");
  }
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  impl_->host = &host;
  impl_->software_gl = software_rendered();
  if (impl_->software_gl) {
    log::debug(kLog, "[shell] the display's GL is drawn in software: pages paint without compositing");
  }
  impl_->window_icon = config.default_window_icon;
  // SIGTERM and SIGINT become exit requests on the loop, so they run the
  // same orderly exit as the tray's "Beenden"; a second one during it passes.
  for (int signo : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signo,
        [](gpointer data) -> gboolean {
          static_cast<BackendHost*>(data)->on_exit_signal();
          return G_SOURCE_CONTINUE;
        },
        &host);
  }
  impl_->main_thread = std::this_thread::get_id();

  std::string data_dir = impl_->options.data_dir;
  std::string cache_dir = impl_->options.cache_dir;
  if (data_dir.empty()) {
    auto paths = detail::app_paths(config.identifier);
    if (!paths) return std::move(paths).take_error();
    data_dir = (paths->data_dir / "webview").string();
  }
  if (cache_dir.empty()) {
    auto cache = detail::xdg_dir("XDG_CACHE_HOME", ".cache");
    if (!cache) return std::move(cache).take_error();
    cache_dir = (*cache / config.identifier / "webview").string();
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The page process measures its own memory by reading all of /proc/self/smaps,
  // some tens of milliseconds each time; for one small page a measurement a
  // minute (WebKit's default is every 30 s) halves what an idle client spends
  // on it. Every other memory-pressure setting keeps WebKit's default.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  impl_->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                   "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One page served from memory: WebKit's own caches would only cost memory.
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAppScheme);
  auto* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), &Impl::on_scheme_request,
                                         impl_.get(), nullptr);
  g_signal_connect(impl_->context, "download-started", G_CALLBACK(&Impl::on_download), nullptr);
  if (config.automation) {
    impl_->automation = true;
    impl_->product_name = config.product_name;
    impl_->version = config.version;
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                     impl_.get());
  }
  return {};
}

Status GtkBackend::create_window(const WindowConfig& config) {
  if (!impl_->host) return err("the window system is not set up");
  if (impl_->windows.count(config.label)) return err("window " + config.label + " exists already");
  auto key = random_key();
  if (!key) return std::move(key).take_error();
  auto event_key = random_key();
  if (!event_key) return std::move(event_key).take_error();

  auto window = std::make_unique<Window>();
  Window* w = window.get();
  w->owner = impl_.get();
  w->config = config;
  w->key = std::move(*key);
  w->event_key = std::move(*event_key);

  // The bridge, then the plug-ins' scripts: top frame of our own pages only.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::zv", G_CALLBACK(&Impl::on_message),
                   w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
  std::vector<std::string> scripts{page_bridge_script(w->key, w->event_key)};
  if (config.label == kMainWindow) {
    for (auto& s : impl_->host->page_scripts()) scripts.push_back(std::move(s));
  }
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // A session can only drive a view made for it.
  const bool driven = impl_->automation && config.label == kMainWindow;
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                         "user-content-manager", content,
                                         "is-controlled-by-automation", driven ? TRUE : FALSE,
                                         nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
#ifdef ZV_DEVTOOLS_ALLOWED
  const bool devtools = config.devtools;
#else
  const bool devtools = false;
#endif
  webkit_settings_set_enable_developer_extras(settings, devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (impl_->software_gl) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                   w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w);
  if (driven) g_signal_connect(w->view, "close", G_CALLBACK(&Impl::on_view_close), w);

  w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->widget);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_decorated(gw, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(gw, config.closable ? TRUE : FALSE);
  gtk_window_set_resizable(gw, config.resizable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gw, config.focus ? TRUE : FALSE);
  gtk_window_set_keep_above(gw, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar ? TRUE : FALSE);
  if (config.resizable) {
    gtk_window_set_default_size(gw, config.size.width, config.size.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_size) {
      geometry.min_width = config.min_size->width;
      geometry.min_height = config.min_size->height;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_size) {
      geometry.max_width = config.max_size->width;
      geometry.max_height = config.max_size->height;
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(gw, nullptr, &geometry, GdkWindowHints(hints));
  } else {
    // A fixed window takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), config.size.width, config.size.height);
  }
  if (config.position) {
    gtk_window_move(gw, config.position->x, config.position->y);
  } else if (config.centered) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  if (impl_->window_icon) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*impl_->window_icon)) {
      gtk_window_set_icon(gw, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  g_signal_connect(w->widget, "delete-event", G_CALLBACK(&Impl::on_delete), w);
  g_signal_connect(w->widget, "configure-event", G_CALLBACK(&Impl::on_configure), w);
  g_signal_connect(w->widget, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), w);
  g_signal_connect(w->widget, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), w);
  g_signal_connect(w->widget, "destroy", G_CALLBACK(&Impl::on_destroy), w);
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));

  const std::string start =
      config.start_path.starts_with('/') ? config.start_path : "/" + config.start_path;
  webkit_web_view_load_uri(w->view, (std::string(kAppOrigin) + start).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (config.visible) gtk_widget_show(w->widget);
  impl_->windows.emplace(config.label, std::move(window));
  return {};
}

void GtkBackend::deliver_event(std::string_view window, std::string_view event,
                               std::string_view payload_json) {
  Window* w = impl_->find(window);
  // Only a document of ours ever sees an event.
  if (!w || !Impl::own(w->committed_uri)) return;
  std::string script = "window.__ZARN_SHELL__&&window.__ZARN_SHELL__.__deliver('";
  script += w->event_key;
  script += "',";
  script += dump(json(std::string(event)));
  script += ',';
  script += payload_json.empty() ? std::string_view("null") : payload_json;
  script += ')';
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// The time a launcher put in its startup id ("…_TIME{n}"), else 0.
guint32 time_of_startup_id(std::string_view id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  guint64 value = 0;
  std::size_t i = at + 5;
  for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
    value = value * 10 + static_cast<guint64>(id[i] - '0');
    if (value > G_MAXUINT32) return 0;
  }
  return i == at + 5 ? 0 : static_cast<guint32>(value);
}

// Raises and focuses with the time of the user's request: the launch's own
// id or token when a later start brought one, a menu click's time, the
// current event's, else the X server's present time. Without a real time a
// window manager that prevents focus stealing maps the window beneath the
// one in front.
void present(GtkWindow* gw, Activation activation) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gw));
  guint32 time = activation.time;
  const bool x11 = is_x11_window(gdk_window);
  const std::string& launch = x11 ? activation.startup_id : activation.activation_token;
  if (!launch.empty() && gdk_window) {
    // Also ends the launcher's startup notification (the busy cursor).
    gtk_window_set_startup_id(gw, launch.c_str());
    if (time == 0 && x11) time = time_of_startup_id(launch);
  }
  if (time == 0) time = gtk_get_current_event_time();
  if (time == 0) time = x11_server_time(gdk_window);
  gtk_window_present_with_time(gw, time);
}

}  // namespace

void GtkBackend::set_activation(const Activation& activation) { impl_->activation = activation; }

Status GtkBackend::window_action(std::string_view window, WindowAction action) {
  Window* w = impl_->find(window);
  if (!w) return err("window " + std::string(window) + " not found");
  GtkWindow* gw = GTK_WINDOW(w->widget);
  switch (action) {
    case WindowAction::Show:
      gtk_widget_show(w->widget);
      break;
    case WindowAction::Hide:
      gtk_widget_hide(w->widget);
      break;
    case WindowAction::Minimize:
      gtk_window_iconify(gw);
      break;
    case WindowAction::Unminimize:
      gtk_window_deiconify(gw);
      break;
    case WindowAction::SetFocus:
      present(gw, std::exchange(impl_->activation, {}));
      w->focus_asked = true;
      break;
    case WindowAction::SetAlwaysOnTop:
      w->cancel_drop_above();
      gtk_window_set_keep_above(gw, TRUE);
      break;
    case WindowAction::ClearAlwaysOnTop: {
      const bool awaiting_focus = std::exchange(w->focus_asked, false) && !gtk_window_is_active(gw);
      if (!awaiting_focus) {
        w->drop_above();
        break;
      }
      w->cancel_drop_above();
      // A focus that never comes (refused, or the window hidden again).
      w->drop_above_timer = g_timeout_add(
          1000,
          [](gpointer data) -> gboolean {
            auto* win = static_cast<Window*>(data);
            win->drop_above_timer = 0;
            gtk_window_set_keep_above(GTK_WINDOW(win->widget), FALSE);
            return G_SOURCE_REMOVE;
          },
          w);
      break;
    }
    // X11 knows one urgency hint; the window manager decides how loud it is.
    case WindowAction::RequestAttentionInformational:
    case WindowAction::RequestAttentionCritical:
      gtk_window_set_urgency_hint(gw, TRUE);
      break;
    case WindowAction::StartDragging: {
      if (w->have_press) {
        gtk_window_begin_move_drag(gw, static_cast<gint>(w->press_button), w->press_x, w->press_y,
                                   w->press_time);
        w->have_press = false;
        break;
      }
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->widget));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return err("no pointer to drag the window with");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(gw, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      break;
    }
    case WindowAction::ToggleMaximize:
      if (!w->config.maximizable || !w->config.resizable) break;
      if (gtk_window_is_maximized(gw)) {
        gtk_window_unmaximize(gw);
      } else {
        gtk_window_maximize(gw);
      }
      break;
    case WindowAction::Destroy:
      w->cancel_drop_above();
      gtk_widget_destroy(w->widget);
      break;
  }
  return {};
}

Result<bool> GtkBackend::window_query(std::string_view window, WindowQuery query) {
  Window* w = impl_->find(window);
  if (!w) return err("window " + std::string(window) + " not found");
  GtkWindow* gw = GTK_WINDOW(w->widget);
  GdkWindow* gdk = gtk_widget_get_window(w->widget);
  switch (query) {
    case WindowQuery::Visible:
      return gtk_widget_get_visible(w->widget) == TRUE;
    case WindowQuery::Minimized:
      return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    case WindowQuery::Maximized:
      return gtk_window_is_maximized(gw) == TRUE;
    case WindowQuery::Focused:
      return gtk_window_is_active(gw) == TRUE;
  }
  return false;
}

Result<Position> GtkBackend::window_position(std::string_view window) {
  Window* w = impl_->find(window);
  if (!w) return err("window " + std::string(window) + " not found");
  Position p;
  gtk_window_get_position(GTK_WINDOW(w->widget), &p.x, &p.y);
  return p;
}

Status GtkBackend::create_tray(TraySpec spec) {
  if (impl_->tray_menu) return err("the tray icon exists already");
  impl_->on_tray_menu = std::move(spec.on_menu_event);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : spec.menu.items) {
    // A plain label: no mnemonic, and no accelerator is ever attached.
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    auto data = std::make_unique<TrayItem>(TrayItem{impl_.get(), entry.id});
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_tray_item), data.get());
    impl_->tray_items.push_back(std::move(data));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  impl_->tray_menu = GTK_WIDGET(g_object_ref_sink(menu));

#ifdef ZV_HAVE_APPINDICATOR
  // The indicator reads its image from a file, kept in a private folder. It
  // gets the file's full path as its icon name and no icon theme path: with a
  // theme path, libayatana-appindicator 0.5.92 reads one entry past the end of
  // the icon theme's search path when it shows its fallback tray icon.
  std::string icon_name;
  if (spec.icon) {
    GdkPixbuf* pixbuf = pixbuf_of(*spec.icon);
    if (!pixbuf) return err("the tray image is not a valid RGBA image");
    // In the per-user runtime folder, which the session clears at its end.
    auto runtime = detail::runtime_dir();
    if (!runtime) {
      g_object_unref(pixbuf);
      return err("cannot create a folder for the tray image: " + runtime.error());
    }
    std::string dir = (runtime->path / "zv-tray-XXXXXX").string();
    if (!g_mkdtemp_full(dir.data(), 0700)) {
      g_object_unref(pixbuf);
      return err("cannot create a folder for the tray image: " + std::string(g_strerror(errno)));
    }
    impl_->tray_dir = dir;
    GError* error = nullptr;
    impl_->tray_file = impl_->tray_dir + "/tray-icon.png";
    const gboolean saved =
        gdk_pixbuf_save(pixbuf, impl_->tray_file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "cannot write the tray image";
      if (error) g_error_free(error);
      return err(text);
    }
    icon_name = impl_->tray_file;
  }
  AppIndicator* indicator = app_indicator_new(spec.id.c_str(), icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return err("cannot create the tray icon");
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(impl_->tray_menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->tray = G_OBJECT(indicator);
#else
  log::warn(kLog, "[shell] built without tray support; the window is reached by starting again");
#endif
  return {};
}

void GtkBackend::post(std::function<void()> task) {
  PostQueue::push(impl_->queue, std::move(task));
}

void GtkBackend::run_loop() { gtk_main(); }

void GtkBackend::quit() { gtk_main_quit(); }

std::string webkit_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace zv::shell::gtk
