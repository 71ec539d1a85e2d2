// The GTK and WebKitGTK backend: setting it up (the display, exit signals,
// the web context with its data folders and the app's own scheme), the
// main-loop queue, the loop itself, and the WebDriver sessions a test build
// lets drive the main window.
#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "shell/app_core.hpp"
#include "shell/gtk/detail/gtk_backend_parts.hpp"
#include "shell/gtk/page_settings.hpp"

namespace zv::shell::gtk {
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
  impl_->drop_tray();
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
    log::debug(kLog,
               "[shell] the display's GL is drawn in software: pages paint without compositing");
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
  impl_->context = new_page_context(data_dir, cache_dir);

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

void GtkBackend::post(std::function<void()> task) {
  PostQueue::push(impl_->queue, std::move(task));
}

// The tray goes with the loop: the backend itself may outlive the loop's
// end on another thread that last held the application, and the process
// ends without waiting for it.
void GtkBackend::run_loop() {
  gtk_main();
  impl_->drop_tray();
}

void GtkBackend::quit() { gtk_main_quit(); }

// ---- automation

void GtkBackend::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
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
WebKitWebView* GtkBackend::Impl::on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Window* main = self->find(kMainWindow);
  if (!main) {
    log::warn(kLog, "[shell] an automation session asked for a view before the main window");
    return nullptr;
  }
  return main->view;
}

// The session closed the view: the program ends the way "Beenden" ends it.
void GtkBackend::Impl::on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  log::info(kLog, "[shell] the automation session closed window {}", window->config.label);
  window->owner->host->on_exit_signal();
}

std::string webkit_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace zv::shell::gtk
