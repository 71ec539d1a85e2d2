// The program links this library: its windows are GTK windows.
#include "shell/gtk/gtk_backend.hpp"

namespace zv::shell {

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }

std::optional<std::string> default_backend_webview_version() { return gtk::webkit_version(); }

bool default_backend_allows_automation() { return gtk::automation_allowed(); }

}  // namespace zv::shell
