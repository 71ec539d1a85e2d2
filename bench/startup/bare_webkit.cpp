// The floors of the start-up benchmark: a bare WebKitGTK window of the same
// size with nothing of ours in it. Without arguments it loads a tiny page;
// with --front-end it serves the built front end from the compiled-in table
// through a custom scheme, as the program does, but without our shell, core
// or plug-ins. It says when the page has loaded and then stays until it is
// terminated. --script FILE adds FILE's text as a user script run before the
// page's own (the soak benchmark puts a scripted core there, so that the bare
// window shows the same connected dashboard), --hide-when SELECTOR shows
// the page until an element matching SELECTOR has been on the screen for a
// second and then takes the window off the screen (as the program's window
// goes to the tray once it has shown the connected dashboard), writing
// "hidden", --at X,Y places it there instead of the screen's centre,
// --no-compositing paints the page without GPU compositing (what the program
// chooses where the display's GL is drawn in software). --program-policy
// runs the page under every WebKit setting the program makes
// (shell/gtk/page_settings: its web context with browser storage in a folder
// of its own, the memory-pressure polling and the cache model, and its view
// settings, the rendering chosen by the same probe of the display's GL);
// without it the view keeps WebKit's defaults. It writes "compositing: off"
// or "compositing: default" before the page loads.
//
// Built as bare_webkit_stack (ZV_BARE_STACK), it also loads the libraries
// the program is made of beside WebKitGTK and starts them as the program
// does before any code of its own runs: libcurl's global set-up (OpenSSL's
// with it), libzip, and a tray icon with a three-item menu and an image
// file. What the program costs above that window is its own.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/page_settings.hpp"
#include "src/context/asset_table.hpp"

#ifdef ZV_BARE_STACK
#include <curl/curl.h>
#include <glib/gstdio.h>
#include <zip.h>
#ifdef ZV_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif
#endif

namespace {

const char* g_hide_when = nullptr;

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

// Asks the page every 100 ms whether it shows g_hide_when; once it does, the
// window stays on the screen one second more (the frames that paint it) and
// then goes, as the program's window goes to the tray.
gboolean look_for_hide_mark(gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  const std::string script =
      std::string("document.querySelector(") + "'" + g_hide_when + "'" + ") !== null";
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        auto* v = WEBKIT_WEB_VIEW(source);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(v, result, &error);
        const bool shown = value && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (!shown) {
          g_timeout_add(100, look_for_hide_mark, v);
          return;
        }
        g_timeout_add(
            1000,
            [](gpointer w) -> gboolean {
              gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(w)));
              say("hidden");
              return G_SOURCE_REMOVE;
            },
            v);
      },
      nullptr);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    say("page loaded");
    if (g_hide_when) look_for_hide_mark(view);
  }
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& lookup = *static_cast<const vorlix::context::AssetLookup*>(data);
  auto served = lookup.serve(webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

#ifdef ZV_BARE_STACK
// The libraries started; the tray's image folder, removed at the end. GnuTLS
// (loaded for libcurl's back ends) is left unstarted, as the program leaves it.
std::string start_stack() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static_cast<void>(zip_libzip_version());
  std::string dir = std::string(g_get_tmp_dir()) + "/bare-tray-XXXXXX";
#ifdef ZV_HAVE_APPINDICATOR
  if (!g_mkdtemp_full(dir.data(), 0700)) return {};
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(image, 0x2f6fedff);
  const std::string file = dir + "/tray-icon.png";
  gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"Öffnen", "Support", "Beenden"})
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
  gtk_widget_show_all(menu);
  AppIndicator* indicator =
      app_indicator_new("bare-webkit", file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
#endif
  return dir;
}
#endif

}  // namespace

#ifdef ZV_BARE_STACK
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }
#endif

int main(int argc, char** argv) {
  bool front_end = false;
  bool no_compositing = false;
  bool program_policy = false;
  const char* script = nullptr;
  int x = -1, y = -1;
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: bare_webkit [--front-end] [--no-compositing | --program-policy] "
                 "[--script FILE] [--hide-when SELECTOR] [--at X,Y]\n");
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--front-end") == 0) {
      front_end = true;
    } else if (std::strcmp(argv[i], "--no-compositing") == 0) {
      no_compositing = true;
    } else if (std::strcmp(argv[i], "--program-policy") == 0) {
      program_policy = true;
    } else if (std::strcmp(argv[i], "--hide-when") == 0 && has_value) {
      g_hide_when = argv[++i];
      if (std::strchr(g_hide_when, '\'') || std::strchr(g_hide_when, '\\')) return usage();
    } else if (std::strcmp(argv[i], "--script") == 0 && has_value) {
      script = argv[++i];
    } else if (std::strcmp(argv[i], "--at") == 0 && has_value) {
      if (std::sscanf(argv[++i], "%d,%d", &x, &y) != 2) return usage();
    } else {
      return usage();
    }
  }
  gtk_init(&argc, &argv);
  if (program_policy) no_compositing = zv::shell::gtk::software_rendered();
  std::printf("compositing: %s\n", no_compositing ? "off" : "default");
  std::fflush(stdout);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  if (x >= 0 && y >= 0) {
    gtk_window_move(GTK_WINDOW(window), x, y);
  } else {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  // The program's settings: its web context (browser storage in a folder of
  // our own, removed at the end) and its view settings.
  std::string profile_dir;
  WebKitWebContext* program_context = nullptr;
  GtkWidget* view = nullptr;
  if (program_policy) {
    gchar* made = g_dir_make_tmp("bare-webkit-XXXXXX", nullptr);
    if (!made) {
      std::fprintf(stderr, "cannot make a profile folder\n");
      return 2;
    }
    profile_dir = made;
    g_free(made);
    program_context =
        zv::shell::gtk::new_page_context(profile_dir + "/data", profile_dir + "/cache");
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", program_context, nullptr));
    zv::shell::gtk::apply_page_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), false,
                                        no_compositing);
  } else {
    view = webkit_web_view_new();
    if (no_compositing) {
      webkit_settings_set_hardware_acceleration_policy(
          webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
          WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
  }
  if (script) {
    gchar* source = nullptr;
    if (!g_file_get_contents(script, &source, nullptr, nullptr)) {
      std::fprintf(stderr, "cannot read %s\n", script);
      return 2;
    }
    WebKitUserScript* user_script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), user_script);
    webkit_user_script_unref(user_script);
    g_free(source);
  }
  gtk_widget_set_size_request(view, 448, 720);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // SIGTERM closes the window, as a user would, so that the benchmark can
  // time the end beside the program's orderly exit.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      window);
  static const vorlix::context::AssetLookup lookup(vorlix::context::embedded_asset_table());
  if (front_end) {
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    if (!program_context)
      webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zarn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zarn");
    webkit_web_context_register_uri_scheme(
        context, "zarn", serve, const_cast<vorlix::context::AssetLookup*>(&lookup), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zarn://localhost/index.html");
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><meta charset=utf-8><p>floor</p>", "about:blank");
  }
#ifdef ZV_BARE_STACK
  const std::string tray_dir = start_stack();
#endif
  gtk_widget_show_all(window);
  gtk_main();
  if (program_context) g_object_unref(program_context);
  if (!profile_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir, ignored);
  }
#ifdef ZV_BARE_STACK
  if (!tray_dir.empty()) {
    g_unlink((tray_dir + "/tray-icon.png").c_str());
    g_rmdir(tray_dir.c_str());
  }
#endif
  return 0;
}
