#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>

#include "base/log.hpp"

#ifdef ZV_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace zv::shell::gtk {
namespace {

constexpr std::string_view kLog = "zv_shell::gtk";
constexpr const char* kChannel = "zv";

using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Work handed to the main loop from any thread. One idle source drains the
// whole queue, so posts run strictly in the order they were made.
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
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// What a log line may say about a URL: its origin, or its scheme alone.
std::string loggable(std::string_view url) {
  auto origin = origin_of(url);
  if (!origin.empty()) return origin;
  return std::string(url.substr(0, url.find(':'))) + ":";
}

}  // namespace

// ---- Reply ---------------------------------------------------------------

struct Reply::State {
  std::shared_ptr<PostQueue> queue;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    // Runs on the main loop, which also owns the WebKit objects.
    PostQueue::push(queue, [reply = reply, context = context, text = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (state_) fail("command ended without a reply");
    state_ = std::move(other.state_);
  }
  return *this;
}
Reply::~Reply() {
  if (state_) fail("command ended without a reply");
}

void Reply::ok(const json& data) {
  if (!state_) return;
  state_->answer(dump(json{{"ok", true}, {"data", data}}));
}

void Reply::fail(std::string_view error) {
  if (!state_) return;
  state_->answer(dump(json{{"ok", false}, {"error", std::string(error)}}));
}

// ---- Backend ---------------------------------------------------------------

namespace {

struct Window {
  Backend::Impl* owner = nullptr;
  WindowSpec spec;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::string key;
  std::string committed_uri;
  // The last primary press on the page, the anchor of a window drag.
  bool have_press = false;
  guint press_button = 1;
  int press_x = 0;
  int press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  int last_x = INT_MIN;
  int last_y = INT_MIN;
  int last_width = -1;
  int last_height = -1;
};

struct TrayItem {
  Backend::Impl* owner;
  std::string id;
};

}  // namespace

struct Backend::Impl {
  BackendOptions options;
  std::string own_origin;
  std::shared_ptr<PostQueue> queue = std::make_shared<PostQueue>();
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  int exit_code = 0;
  guint sigterm_source = 0;
  guint sigint_source = 0;

  std::function<void(std::string_view)> on_tray_menu;
  std::vector<std::unique_ptr<TrayItem>> tray_items;
  GtkWidget* tray_menu = nullptr;
  GObject* tray = nullptr;
  std::string tray_dir;
  std::string tray_file;

  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() || !it->second->widget ? nullptr : it->second.get();
  }

  bool own(std::string_view url) const { return origin_of(url) == own_origin; }

  // ---- the application-internal origin

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!self->own(uri) || !self->options.resolver) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    AssetResponse answer;
    try {
      answer = self->options.resolver(path_of(uri));
    } catch (const std::exception& e) {
      log::error(kLog, "[shell] asset resolver failed: {}", e.what());
      answer = AssetResponse{500, "text/plain", {}, "internal error"};
    }
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.mime_type.empty()) {
      webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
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
    auto state = std::make_shared<Reply::State>();
    state->queue = self->queue;
    state->reply = webkit_script_message_reply_ref(message_reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply reply(std::move(state));

    json message;
    if (char* text = jsc_value_to_json(value, 0)) {
      message = json::parse(text, nullptr, false);
      g_free(text);
    }
    const std::string origin = origin_of(window->committed_uri);
    const auto key = message.is_object() ? message.find("key") : message.end();
    const bool from_bridge = message.is_object() && key != message.end() && key->is_string() &&
                             same_key(key->get_ref<const std::string&>(), window->key);
    if (!from_bridge || origin != self->own_origin) {
      log::warn(kLog, "[shell] refused a call from outside the top frame of our origin (window {})",
                window->spec.label);
      reply.fail("call refused: not from the application's own page");
      return TRUE;
    }
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      reply.fail("invalid call: no command name");
      return TRUE;
    }
    const auto args = message.find("args");
    Caller caller{window->spec.label, origin, true};
    if (!self->options.on_call) {
      reply.fail("no command handler");
      return TRUE;
    }
    self->options.on_call(caller, cmd->get<std::string>(),
                          args == message.end() ? json::object() : *args, std::move(reply));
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
        if (uri && window->owner->own(uri)) {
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
      if (window->owner->options.on_page_committed) {
        window->owner->options.on_page_committed(window->spec.label);
      }
    } else if (event == WEBKIT_LOAD_FINISHED) {
      log::debug(kLog, "[shell] page loaded in window {}: {}", window->spec.label,
                 path_of(window->committed_uri));
    }
  }

  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                            gpointer data) {
    log::error(kLog, "[shell] the web process of window {} ended",
               static_cast<Window*>(data)->spec.label);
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

  bool window_event(Window* window, const WindowEvent& event) {
    if (!options.on_window_event) return false;
    try {
      return options.on_window_event(window->spec.label, event);
    } catch (const std::exception& e) {
      log::error(kLog, "[shell] window event handler failed: {}", e.what());
      return false;
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    return window->owner->window_event(window, {WindowEventKind::CloseRequested}) ? TRUE : FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event->x != window->last_x || event->y != window->last_y) {
      window->last_x = event->x;
      window->last_y = event->y;
      window->owner->window_event(window, {WindowEventKind::Moved, event->x, event->y});
    }
    if (event->width != window->last_width || event->height != window->last_height) {
      window->last_width = event->width;
      window->last_height = event->height;
      window->owner->window_event(
          window, {WindowEventKind::Resized, 0, 0, event->width, event->height});
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    auto* window = static_cast<Window*>(data);
    window->owner->window_event(window, {WindowEventKind::Focused});
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->owner->window_event(window, {WindowEventKind::Unfocused});
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->widget = nullptr;
    window->view = nullptr;
    window->owner->window_event(window, {WindowEventKind::Destroyed});
  }

  // ---- signals and tray

  static gboolean on_exit_signal(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    log::info(kLog, "[shell] exit requested by signal");
    if (self->options.on_exit_signal) {
      self->options.on_exit_signal();
    } else {
      self->exit_code = 0;
      gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_tray_item(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayItem*>(data);
    if (item->owner->on_tray_menu) item->owner->on_tray_menu(item->id);
  }
};

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Backend::~Backend() {
  impl_->queue->close();
  if (impl_->sigterm_source) g_source_remove(impl_->sigterm_source);
  if (impl_->sigint_source) g_source_remove(impl_->sigint_source);
  for (auto& [label, window] : impl_->windows) {
    if (window->widget) {
      g_signal_handlers_disconnect_by_data(window->widget, window.get());
      gtk_widget_destroy(window->widget);
    }
  }
  if (impl_->tray) g_object_unref(impl_->tray);
  if (impl_->tray_menu) gtk_widget_destroy(impl_->tray_menu);
  if (!impl_->tray_file.empty()) g_remove(impl_->tray_file.c_str());
  if (!impl_->tray_dir.empty()) g_rmdir(impl_->tray_dir.c_str());
  if (impl_->context) g_object_unref(impl_->context);
}

Result<std::unique_ptr<Backend>> Backend::create(BackendOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->own_origin = origin_of(impl->options.scheme + "://" + impl->options.host);

  WebKitWebsiteDataManager* data = nullptr;
  if (!impl->options.data_dir.empty() || !impl->options.cache_dir.empty()) {
    const auto& d = impl->options.data_dir;
    const auto& c = impl->options.cache_dir.empty() ? d : impl->options.cache_dir;
    data = webkit_website_data_manager_new("base-data-directory", d.empty() ? nullptr : d.c_str(),
                                           "base-cache-directory", c.c_str(), nullptr);
  }
  impl->context =
      data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  // One page served from memory: WebKit's own caches only cost memory here.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string& scheme = impl->options.scheme;
  auto* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::on_scheme_request,
                                         impl.get(), nullptr);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(&Impl::on_download), nullptr);

  impl->sigterm_source = g_unix_signal_add(SIGTERM, &Impl::on_exit_signal, impl.get());
  impl->sigint_source = g_unix_signal_add(SIGINT, &Impl::on_exit_signal, impl.get());
  return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

Status Backend::create_window(const WindowSpec& spec) {
  if (impl_->windows.count(spec.label)) return err("a window labelled " + spec.label + " exists");
  auto key = random_key();
  if (!key) return std::move(key).take_error();

  auto window = std::make_unique<Window>();
  Window* w = window.get();
  w->owner = impl_.get();
  w->spec = spec;
  w->key = std::move(*key);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::zv",
                   G_CALLBACK(&Impl::on_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
  const std::string allowed = impl_->own_origin + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      page_bridge_script(w->key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
#ifdef ZV_DEVTOOLS_ALLOWED
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w);
  g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                   w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w);

  w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->widget);
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_decorated(gw, spec.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(gw, spec.closable ? TRUE : FALSE);
  gtk_window_set_resizable(gw, spec.resizable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gw, spec.focus ? TRUE : FALSE);
  if (spec.resizable) {
    gtk_window_set_default_size(gw, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = spec.min_width;
      geometry.min_height = spec.min_height;
      gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
  } else {
    // A fixed window takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  }
  if (spec.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (spec.icon) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*spec.icon)) {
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

  std::string start = spec.start_path.empty() || spec.start_path[0] != '/'
                          ? "/" + spec.start_path
                          : spec.start_path;
  webkit_web_view_load_uri(w->view, (impl_->own_origin + start).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (spec.visible) gtk_widget_show(w->widget);
  impl_->windows.emplace(spec.label, std::move(window));
  return {};
}

void Backend::post(std::function<void()> fn) { PostQueue::push(impl_->queue, std::move(fn)); }

void Backend::emit(std::string label, std::string event, json payload) {
  Impl* impl = impl_.get();
  // Serialised here, on the caller's thread, so the main loop only evaluates.
  std::string script = "window.__ZARN_SHELL__&&window.__ZARN_SHELL__.__deliver(" +
                       dump(json(std::move(event))) + "," + dump(payload) + ")";
  post([impl, label = std::move(label), script = std::move(script)] {
    Window* window = impl->find(label);
    // Only a document of ours ever sees an event.
    if (!window || !impl->own(window->committed_uri)) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

namespace {
Error no_window(std::string_view label) {
  return err("window not found: " + std::string(label));
}
}  // namespace

#define ZV_WINDOW_OR_FAIL(label)              \
  Window* w = impl_->find(label);             \
  if (!w) return no_window(label);            \
  GtkWindow* gw = GTK_WINDOW(w->widget);      \
  (void)gw

Status Backend::show(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_widget_show(w->widget);
  return {};
}

Status Backend::hide(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_widget_hide(w->widget);
  return {};
}

Status Backend::close(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_window_close(gw);
  return {};
}

Status Backend::minimize(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_window_iconify(gw);
  return {};
}

Status Backend::unminimize(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_window_deiconify(gw);
  return {};
}

Status Backend::set_focus(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_window_present_with_time(gw, gtk_get_current_event_time());
  return {};
}

Status Backend::set_always_on_top(std::string_view label, bool on) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_window_set_keep_above(gw, on ? TRUE : FALSE);
  return {};
}

Status Backend::request_user_attention(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_window_set_urgency_hint(gw, TRUE);
  return {};
}

Status Backend::start_dragging(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  if (w->have_press) {
    gtk_window_begin_move_drag(gw, static_cast<gint>(w->press_button), w->press_x, w->press_y,
                               w->press_time);
    w->have_press = false;
    return {};
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return err("no pointer to drag with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(gw, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

Status Backend::toggle_maximize(std::string_view label) {
  ZV_WINDOW_OR_FAIL(label);
  if (!w->spec.maximizable || !w->spec.resizable) return {};
  if (gtk_window_is_maximized(gw)) {
    gtk_window_unmaximize(gw);
  } else {
    gtk_window_maximize(gw);
  }
  return {};
}

Status Backend::set_position(std::string_view label, int x, int y) {
  ZV_WINDOW_OR_FAIL(label);
  gtk_window_move(gw, x, y);
  return {};
}

Result<bool> Backend::is_visible(std::string_view label) const {
  ZV_WINDOW_OR_FAIL(label);
  return gtk_widget_get_visible(w->widget) == TRUE;
}

Result<bool> Backend::is_minimized(std::string_view label) const {
  ZV_WINDOW_OR_FAIL(label);
  GdkWindow* gdk = gtk_widget_get_window(w->widget);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> Backend::is_focused(std::string_view label) const {
  ZV_WINDOW_OR_FAIL(label);
  return gtk_window_is_active(gw) == TRUE;
}

Result<std::pair<int, int>> Backend::position(std::string_view label) const {
  ZV_WINDOW_OR_FAIL(label);
  int x = 0, y = 0;
  gtk_window_get_position(gw, &x, &y);
  return std::pair{x, y};
}

#undef ZV_WINDOW_OR_FAIL

std::vector<std::string> Backend::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, window] : impl_->windows) {
    if (window->widget) out.push_back(label);
  }
  return out;
}

Status Backend::create_tray(TraySpec spec) {
  if (impl_->tray_menu) return err("the tray icon exists already");
  impl_->on_tray_menu = std::move(spec.on_menu);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : spec.menu) {
    // A plain label: no mnemonic, no accelerator.
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    auto data = std::make_unique<TrayItem>(TrayItem{impl_.get(), entry.id});
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_tray_item), data.get());
    impl_->tray_items.push_back(std::move(data));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  impl_->tray_menu = GTK_WIDGET(g_object_ref_sink(menu));

#ifdef ZV_HAVE_APPINDICATOR
  // The indicator takes its image from a file: a private folder holds it.
  std::string icon_name;
  if (spec.icon) {
    GdkPixbuf* pixbuf = pixbuf_of(*spec.icon);
    if (!pixbuf) return err("the tray image is not a valid RGBA image");
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("zv-tray-XXXXXX", &error);
    if (!dir) {
      g_object_unref(pixbuf);
      std::string text = error ? error->message : "cannot create a folder for the tray image";
      if (error) g_error_free(error);
      return err(text);
    }
    impl_->tray_dir = dir;
    g_free(dir);
    icon_name = spec.id;
    impl_->tray_file = impl_->tray_dir + "/" + icon_name + ".png";
    const gboolean saved = gdk_pixbuf_save(pixbuf, impl_->tray_file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "cannot write the tray image";
      if (error) g_error_free(error);
      return err(text);
    }
  }
  AppIndicator* indicator =
      app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  impl_->tray_dir.empty() ? nullptr : impl_->tray_dir.c_str());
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

int Backend::run() {
  gtk_main();
  return impl_->exit_code;
}

void Backend::quit(int code) {
  Impl* impl = impl_.get();
  post([impl, code] {
    impl->exit_code = code;
    gtk_main_quit();
  });
}

std::string Backend::webkit_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace zv::shell::gtk
