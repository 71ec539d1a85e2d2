// What a page may reach and do: the app's own scheme served from the
// asset resolver, the calls of our own top frame (each answered once, on the
// main thread), events handed to our own documents (held while the window is
// hidden), and the navigations, frames, windows and downloads that are
// refused.
#include <malloc.h>

#include <atomic>

#include "shell/gtk/detail/gtk_backend_parts.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/permissions.hpp"

namespace zv::shell::gtk {
namespace {

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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
  std::shared_ptr<int> calls_in_flight;  // the window's count, which this call is in
  std::atomic<bool> answered{false};

  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    auto send = [reply = reply, context = context, in_flight = calls_in_flight,
                 text = std::move(envelope)] {
      --*in_flight;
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

}  // namespace

// ---- the application-internal origin

void GtkBackend::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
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

void GtkBackend::Impl::on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  log::warn(kLog, "[shell] blocked a download");
  webkit_download_cancel(download);
}

// ---- page calls

gboolean GtkBackend::Impl::on_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* message_reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  Impl* self = window->owner;
  // What waited for the page reaches it before anything its call brings.
  release_events(*window);
  auto pending = std::make_shared<PendingReply>();
  pending->queue = self->queue;
  pending->main_thread = self->main_thread;
  pending->reply = webkit_script_message_reply_ref(message_reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  pending->calls_in_flight = window->calls_in_flight;
  ++*window->calls_in_flight;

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
      log::warn(kLog,
                "[shell] refused a call from outside the top frame of our origin (window {}){}",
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

void GtkBackend::deliver_event(std::string_view window, std::string_view event,
                               std::string_view payload_json) {
  Window* w = impl_->find(window);
  if (!w) return;
  if (gtk_widget_get_visible(w->widget) || *w->calls_in_flight > 0) {
    Impl::send_event(*w, event, payload_json);
    return;
  }
  w->held_events.emplace_back(event, payload_json);
  if (w->held_events.size() >= Impl::kHeldEventsLimit) Impl::release_events(*w);
}

void GtkBackend::Impl::send_event(Window& w, std::string_view event,
                                  std::string_view payload_json) {
  // Only a document of ours ever sees an event.
  if (!own(w.committed_uri)) return;
  std::string script = "window.__ZARN_SHELL__&&window.__ZARN_SHELL__.__deliver('";
  script += w.event_key;
  script += "',";
  script += dump(json(std::string(event)));
  script += ',';
  script += payload_json.empty() ? std::string_view("null") : payload_json;
  script += ')';
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::Impl::release_events(Window& w) {
  // Each goes as a script of its own, as it would have when emitted: the
  // page's reactions to one run before the next arrives.
  auto held = std::exchange(w.held_events, {});
  for (const auto& [event, payload] : held) send_event(w, event, payload);
}

// ---- navigation

gboolean GtkBackend::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

GtkWidget* GtkBackend::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  log::warn(kLog, "[shell] blocked a new window");
  return nullptr;
}

void GtkBackend::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    window->committed_uri = uri ? uri : "";
    window->page_called = false;
    // A new document asks for the state itself; what waited was for the last.
    window->held_events.clear();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    log::debug(kLog, "[shell] page loaded in window {}: {}", window->config.label,
               path_of(window->committed_uri));
    // Start-up (GTK's and WebKit's set-up, the context built from the asset
    // table, the first page's files decoded one by one) leaves 1-2 MiB of
    // freed heap that glibc keeps mapped for reuse that never comes. Once
    // the first page is in, that goes back to the system.
    static bool trimmed = false;
    if (!trimmed) {
      trimmed = true;
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
    }
  }
}

gboolean GtkBackend::Impl::on_web_process_terminated(WebKitWebView*,
                                                     WebKitWebProcessTerminationReason,
                                                     gpointer data) {
  log::error(kLog, "[shell] the web process of window {} ended",
             static_cast<Window*>(data)->config.label);
  return FALSE;
}

}  // namespace zv::shell::gtk
