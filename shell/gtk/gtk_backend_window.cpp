// Windows: making one (its web view, the page bridge and the plug-ins'
// scripts, its settings, size and icon), its events (moves, sizes, focus,
// the press a drag starts from, a close asked for), and the actions and
// queries the shell makes on it, focus taken with the time of the user's
// request.
#include <sys/random.h>

#include <cerrno>
#include <utility>

#include "shell/gtk/detail/gtk_backend_parts.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/page_settings.hpp"
#include "shell/gtk/x11_time.hpp"

namespace zv::shell::gtk {

namespace {

// The same name is spelled out in the signal detail "script-message-with-reply-received::zv" and
// in the page script's handlers.zv. Change one alone and the script finds no channel, or its
// messages reach no handler.
constexpr const char* kChannel = "zv";

// Gives 32 hex digits from 16 random bytes. Hex digits need no escaping, which matters because
// page_bridge_script pastes the key as it is into a quoted JavaScript string.
Result<std::string> random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may hand back fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what it already has. Any other failure ends in an error, not in a partly filled key.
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
    // High half first: the byte 0xA7 becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

// Returns null for an icon it cannot use, so callers must check. Otherwise the caller owns the one
// reference and must unref it.
GdkPixbuf* parts::pixbuf_of(const Icon& icon) {
  // The pixel data must be exactly four bytes a pixel, 16 for a 2x2 icon. The 4096 limit also
  // keeps the casts to int and the row length of width * 4, at most 16384, in range.
  if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the icon's lifetime. The
  // pixbuf takes its own reference to the bytes, and ours is dropped below.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The checks and both keys come before the first GTK or WebKit object, so an error returned here
// leaves nothing to undo. Labels are unique: a second window under a label in use is refused.
Status GtkBackend::create_window(const WindowConfig& config) {
  if (!impl_->host) return err("the window system is not set up");
  if (impl_->windows.count(config.label)) return err("window " + config.label + " exists already");
  auto key = random_key();
  if (!key) return std::move(key).take_error();
  auto event_key = random_key();
  if (!event_key) return std::move(event_key).take_error();

  auto window = std::make_unique<Window>();
  // The raw pointer becomes the data of every signal handler below. It stays valid when the
  // unique_ptr moves into the map at the end, since the Window itself does not move.
  Window* w = window.get();
  w->owner = impl_.get();
  w->config = config;
  w->key = std::move(*key);
  w->event_key = std::move(*event_key);

  // The bridge, then the plug-ins' scripts: top frame of our own pages only.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the name is registered, so no message can arrive while nobody listens.
  g_signal_connect(content, "script-message-with-reply-received::zv", G_CALLBACK(&Impl::on_message),
                   w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
  // The bridge must stay first in the list: it captures the channel before the plug-ins' scripts
  // run in the same page. They go to the main window alone.
  std::vector<std::string> scripts{page_bridge_script(w->key, w->event_key)};
  if (config.label == kMainWindow) {
    for (auto& s : impl_->host->page_scripts()) scripts.push_back(std::move(s));
  }
  const std::string allowed = std::string(kAppOrigin) + "/*";
  // WebKit reads the list up to its null entry. An empty or missing list would mean every address,
  // not none.
  const char* allow_list[] = {allowed.c_str(), nullptr};
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(script);
  }

  // A session can only drive a view made for it.
  const bool driven = impl_->automation && config.label == kMainWindow;
  // These properties can be set only while the view is being constructed, hence g_object_new and
  // no setters afterwards.
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                   content, "is-controlled-by-automation", driven ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
#ifdef ZV_DEVTOOLS_ALLOWED
  const bool devtools = config.devtools;
#else
  const bool devtools = false;
#endif
  apply_page_settings(settings, devtools, impl_->software_gl);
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
  // A default size is just a starting point the user may change, so it serves resizable windows
  // only.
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
    // GTK reads only the fields whose hint bit is set. With a minimum alone, max_width and
    // max_height stay 0 but do not count as a limit.
    if (hints) gtk_window_set_geometry_hints(gw, nullptr, &geometry, GdkWindowHints(hints));
  } else {
    // A fixed window takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), config.size.width, config.size.height);
  }
  // An explicit position wins over centring. Both are set before the window is shown, so that they
  // apply to its first placement.
  if (config.position) {
    gtk_window_move(gw, config.position->x, config.position->y);
  } else if (config.centered) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  if (impl_->window_icon) {
    // An unusable icon is skipped and the window is still made. The window keeps its own reference
    // to the pixbuf.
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
  g_signal_connect_after(w->widget, "show", G_CALLBACK(&Impl::on_show), w);
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));

  // "index.html" becomes "/index.html", "/a" stays as it is, and an empty path becomes "/".
  const std::string start =
      config.start_path.starts_with('/') ? config.start_path : "/" + config.start_path;
  webkit_web_view_load_uri(w->view, (std::string(kAppOrigin) + start).c_str());
  // The view is shown even when the window starts hidden, so a later Show has to show the window
  // alone.
  gtk_widget_show(GTK_WIDGET(w->view));
  if (config.visible) gtk_widget_show(w->widget);
  // Stored last: showing the window above can already raise signals, and their handlers work from
  // w, not from a lookup by label.
  impl_->windows.emplace(config.label, std::move(window));
  return {};
}

// ---- window events

gboolean GtkBackend::Impl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Kept for StartDragging, which the page asks for in a later message, when this event is no
  // longer current. GDK reports the second press of a double click as a plain press too, followed
  // by a GDK_2BUTTON_PRESS that is ignored here.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    window->have_press = true;
    window->press_button = event->button;
    window->press_x = static_cast<int>(event->x_root);
    window->press_y = static_cast<int>(event->y_root);
    window->press_time = event->time;
  }
  // FALSE lets the press travel on to the web view.
  return FALSE;
}

gboolean GtkBackend::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The shell decides; a close it lets pass comes back as Destroy.
  auto* window = static_cast<Window*>(data);
  window->owner->host->on_close_requested(window->config.label);
  // TRUE stops GTK's default answer to a close, which is to destroy the window.
  return TRUE;
}

// GTK sends one event for moves and sizes alike, so each part is compared with the last one seen.
// Going from 100,100 at 800x600 to 120,100 at 800x600 reports Moved and no Resized. The new values
// are stored before the host is told.
gboolean GtkBackend::Impl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  BackendHost* host = window->owner->host;
  // Off X11 (Wayland) every window is at 0,0 as far as GTK can tell: no
  // position to report.
  const bool positioned = is_x11_display(gtk_widget_get_display(window->widget));
  if (positioned && (event->x != window->last_x || event->y != window->last_y)) {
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

gboolean GtkBackend::Impl::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Ends the call for attention that window_action set, now that the user is here.
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  auto* window = static_cast<Window*>(data);
  // A pending timer means ClearAlwaysOnTop was waiting for this focus, so the window can stop
  // being kept above at once.
  if (window->drop_above_timer) window->drop_above();
  window->owner->host->on_window_event(window->config.label,
                                       WindowEvent(WindowEvent::Kind::Focused));
  return FALSE;
}

gboolean GtkBackend::Impl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->owner->host->on_window_event(window->config.label,
                                       WindowEvent(WindowEvent::Kind::Unfocused));
  return FALSE;
}

void GtkBackend::Impl::on_show(GtkWidget*, gpointer data) {
  release_events(*static_cast<Window*>(data));
}

// The widgets are going away, so the pointers are cleared, and the timer is cancelled first
// because its callback uses window->widget. The Window struct is not freed here.
void GtkBackend::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->cancel_drop_above();
  window->widget = nullptr;
  window->view = nullptr;
}

namespace {

// The time a launcher put in its startup id ("…_TIME{n}"), else 0.
guint32 time_of_startup_id(std::string_view id) {
  // The last "_TIME" counts, in case the text before it holds one too. "app_TIME5000" gives 5000,
  // and digits end at the first other character.
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  guint64 value = 0;
  std::size_t i = at + 5;
  for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
    value = value * 10 + static_cast<guint64>(id[i] - '0');
    // Checked after each digit, so value cannot overflow its 64 bits however long the number is.
    // 4294967296, one past the 32-bit range, gives 0.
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
  // Null until the window is realized. Then x11 is false and the launch id or token is passed
  // over.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gw));
  guint32 time = activation.time;
  const bool x11 = is_x11_window(gdk_window);
  const std::string& launch = x11 ? activation.startup_id : activation.activation_token;
  if (!launch.empty() && gdk_window) {
    // Also ends the launcher's startup notification (the busy cursor).
    gtk_window_set_startup_id(gw, launch.c_str());
    // A time given with the activation wins over the one inside the id. Only X11 startup ids are
    // read this way, as a Wayland token is opaque.
    if (time == 0 && x11) time = time_of_startup_id(launch);
  }
  // Returns 0 when no event is being handled, which leads on to the server's time. Off X11 that is
  // 0 as well.
  if (time == 0) time = gtk_get_current_event_time();
  if (time == 0) time = x11_server_time(gdk_window);
  gtk_window_present_with_time(gw, time);
}

}  // namespace

// Held until the next SetFocus, for whichever window that is; a second call before then replaces
// the first.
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
      // The exchange empties the stored activation, so one user request serves one focus and its
      // old time is not used again.
      present(gw, std::exchange(impl_->activation, {}));
      // Tells a following ClearAlwaysOnTop that a focus may still be on its way.
      w->focus_asked = true;
      break;
    case WindowAction::SetAlwaysOnTop:
      // Without this, a timer left by an earlier ClearAlwaysOnTop would undo the new setting
      // within a second.
      w->cancel_drop_above();
      gtk_window_set_keep_above(gw, TRUE);
      break;
    case WindowAction::ClearAlwaysOnTop: {
      // After SetAlwaysOnTop, SetFocus, ClearAlwaysOnTop in a row, the focus has usually not
      // arrived yet. The window then stays above until on_focus_in or the timer, whichever comes
      // first. The exchange runs before the active test, so the flag is cleared either way.
      const bool awaiting_focus = std::exchange(w->focus_asked, false) && !gtk_window_is_active(gw);
      if (!awaiting_focus) {
        w->drop_above();
        break;
      }
      // Leaves at most one timer pending for the window.
      w->cancel_drop_above();
      // A focus that never comes (refused, or the window hidden again).
      w->drop_above_timer = g_timeout_add(
          1000,
          [](gpointer data) -> gboolean {
            auto* win = static_cast<Window*>(data);
            // Returning G_SOURCE_REMOVE ends the source, so its id must be forgotten here or later
            // code would take the timer for a pending one.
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
      // The real press gives the window manager the button, place and time it expects for a drag.
      // It is used once; a drag without a new press takes the pointer's present position instead.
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
      // Both flags must allow it. Otherwise the request does nothing and still counts as a
      // success.
      if (!w->config.maximizable || !w->config.resizable) break;
      if (gtk_window_is_maximized(gw)) {
        gtk_window_unmaximize(gw);
      } else {
        gtk_window_maximize(gw);
      }
      break;
    case WindowAction::Destroy:
      w->cancel_drop_above();
      // Destroying directly raises no delete-event, so the host is not asked again. on_destroy
      // runs from this call and clears the widget pointers.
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
      // This is GTK's own show flag, so a minimized window still counts as visible.
      return gtk_widget_get_visible(w->widget) == TRUE;
    case WindowQuery::Minimized:
      // A window not yet realized has no GdkWindow and counts as not minimized.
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
  if (!is_x11_display(gtk_widget_get_display(w->widget)))
    return err("the display does not report window positions");
  Position p;
  gtk_window_get_position(GTK_WINDOW(w->widget), &p.x, &p.y);
  return p;
}

}  // namespace zv::shell::gtk
