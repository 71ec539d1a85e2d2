// The GTK 3 / WebKitGTK backend of the shell: native windows hosting a
// webview, the application-internal origin, the page's command channel,
// event delivery, the tray icon and the main loop. No GTK or WebKit type
// leaks from here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

namespace zv::shell::gtk {

struct GtkBackendOptions {
  // Where the webview keeps browser storage and its cache. Empty: the
  // application's data folder / "webview" and the per-user cache folder /
  // identifier / "webview".
  std::string data_dir;
  std::string cache_dir;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options = {});
  ~GtkBackend() override;

  // Fails when GTK cannot open a display.
  Status open() override;
  void set_activation(const Activation& activation) override;
  Status init(BackendHost& host, const ShellConfig& config) override;
  Status create_window(const WindowConfig& config) override;
  void deliver_event(std::string_view window, std::string_view event,
                     std::string_view payload_json) override;
  Status window_action(std::string_view window, WindowAction action) override;
  Result<bool> window_query(std::string_view window, WindowQuery query) override;
  Result<Position> window_position(std::string_view window) override;
  Status create_tray(TraySpec tray) override;
  void post(std::function<void()> task) override;
  void run_loop() override;
  void quit() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// WebKitGTK's version as "major.minor.micro".
std::string webkit_version();
// Whether this backend was built to accept ShellConfig::automation.
bool automation_allowed();
// Whether the display's GL is drawn in software (Mesa's software device).
// Needs GTK initialised; false when it cannot be told.
bool software_rendered();

// Helpers without GTK, shared with tests.

// "scheme://host[:port]" of an absolute URL, lower-cased scheme and host;
// empty when the URL has no authority or carries credentials.
std::string origin_of(std::string_view url);
// The path of an absolute URL as written, without query and fragment.
std::string path_of(std::string_view url);
// The injected page script of one window, bound to its channel key and to
// the key that event deliveries carry.
std::string page_bridge_script(std::string_view channel_key, std::string_view event_key);

}  // namespace zv::shell::gtk
