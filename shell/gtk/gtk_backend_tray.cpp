// The tray icon: its menu (plain labels, an item's click handed on with the
// click's time) and, where the indicator library is there, its image in a
// private folder of the runtime directory.
#include <fmt/format.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/private_files.hpp"
#include "shell/app_core.hpp"
#include "shell/gtk/detail/gtk_backend_parts.hpp"
#include "shell/gtk/gtk_backend.hpp"

#ifdef ZV_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace zv::shell::gtk {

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
    // A killed run's folder ("zv-tray-{pid}-…") goes before this run makes
    // its own.
    zv::platform::sweep_ended_runs(runtime->path, [](std::string_view name) {
      return zv::platform::pid_after_prefix(name, "zv-tray-");
    });
    std::string dir = (runtime->path / fmt::format("zv-tray-{}-XXXXXX", ::getpid())).string();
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

void GtkBackend::Impl::drop_tray() {
  if (tray) g_object_unref(tray);
  tray = nullptr;
  if (tray_menu) gtk_widget_destroy(tray_menu);
  tray_menu = nullptr;
  // The folder is ours alone; the indicator may have left files of its own
  // beside the image.
  if (!tray_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tray_dir, ec);
    tray_dir.clear();
  }
}

void GtkBackend::Impl::on_tray_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<TrayItem*>(data);
  // The click's time, for a window this item brings forward. A menu shown
  // by the indicator's host over D-Bus has no event here (0).
  item->owner->activation = Activation{{}, {}, gtk_get_current_event_time()};
  if (item->owner->on_tray_menu) item->owner->on_tray_menu(item->id);
  // Only for what this click brought forward.
  item->owner->activation = {};
}

}  // namespace zv::shell::gtk
