// The floors of the start-up benchmark: a bare WebKitGTK window of the same
// size with nothing of ours in it. Without arguments it loads a tiny page;
// with --front-end it serves the built front end from the compiled-in table
// through a custom scheme, as the program does, but without our shell, core
// or plug-ins. It says when the page has loaded and then stays until it is
// terminated.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "src/context/asset_table.hpp"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::puts("page loaded");
    std::fflush(stdout);
  }
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& lookup = *static_cast<const vorlix::AssetLookup*>(data);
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

}  // namespace

int main(int argc, char** argv) {
  const bool front_end = argc > 1 && std::strcmp(argv[1], "--front-end") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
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
  static const vorlix::AssetLookup lookup(vorlix::embedded_asset_table());
  if (front_end) {
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zarn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zarn");
    webkit_web_context_register_uri_scheme(context, "zarn", serve,
                                           const_cast<vorlix::AssetLookup*>(&lookup), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zarn://localhost/index.html");
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><meta charset=utf-8><p>floor</p>", "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
