// Start-up, the setup hook, the main window and the notification-area icon,
// and the orderly exit. Log target of this module: "zarn_vorlix_lib".
//
// Returns in src/app: what can fail gives zv::Result<T> (zv::Status without a
// value); the start-up ends the process on the failures it cannot go on from.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "src/app/web_auth.hpp"
#include "src/auth/auth.hpp"
#include "src/context/app_context.hpp"
#include "src/state/brand.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/public_address.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::app {

inline constexpr std::string_view kLibTarget = "zarn_vorlix_lib";

// The whole start-up from the program's arguments; the process ends inside
// the shell's event loop.
[[noreturn]] void run(int argc, char** argv);

// The log file's filter: error, warn and info pass.
bool log_file_filter(const zv::log::Record& record);

// What the shell builds the application from.
zv::shell::ShellConfig make_shell_config(const context::AppContext& context);

// The backend's API client: the profile endpoint only when the brand's VPN
// mode is exactly "backend".
std::shared_ptr<vpn::CcdClient> make_ccd_client(const state::BrandConfig& brand);

// No thread could be started for the context builder.
inline constexpr zv::Code NoContextThread =
    zv::Code::make<struct NoContextThreadTag>("NoContextThread");

// Runs `run_context_builder` on a thread with an 8 MiB stack and waits for
// it: the builder's outcome, or, when no thread can be started, "unable to
// create thread with 8MiB stack: {error}" of code NoContextThread.
zv::Result<context::AppContext> build_context_on_thread(context::AssetTable table);

// What the run routine hands the setup hook: the shared objects it
// registered with the application (the same ones, not new ones) and the
// executor of the runtime the background tasks run on. A hook given less
// fails ("missing the shared AuthManager", …) before it starts anything.
struct SetupHandles {
  std::shared_ptr<auth::SharedAuth> auth;
  std::shared_ptr<vpn::SharedVpn> vpn;
  std::shared_ptr<vpn::SharedWanIp> wan_ip;
  zv::async::Executor executor;
};

// What the setup hook's background pieces are pointed at; the program uses
// the deployment's settings, tests their own peers.
struct SetupOptions {
  vpn::WanIpFetchOptions wan_ip{.url = vpn::default_wan_ip_url()};
};

zv::Status setup(const zv::shell::AppHandle& app, const SetupHandles& handles,
                 const SetupOptions& options = {});
void show_main_window(const zv::shell::AppHandle& app);
void on_main_window_event(const zv::shell::Window& window, zv::shell::WindowEvent& event);
void on_tray_menu_event(const zv::shell::AppHandle& app, std::string_view id);
void on_tray_icon_event(const zv::shell::AppHandle& app, const zv::shell::TrayIconEvent& event);
void on_second_instance(const zv::shell::AppHandle& app, std::vector<std::string> args,
                        std::string cwd);

void exit_app(const zv::shell::AppHandle& app, int code);

// Limits of the two clean-up steps; tests shorten them.
struct ExitCleanupLimits {
  zv::async::Duration release_lease = std::chrono::seconds(2);
  zv::async::Duration disconnect = std::chrono::seconds(8);
};
zv::async::Task<void> run_exit_cleanup(zv::shell::AppHandle app, int code,
                                       ExitCleanupLimits limits = {});

// The run-event handler of one application. The first ordinary exit request
// is held back and starts the clean-up (a task on `ex`), which then exits
// with its code; an exit the update installation asks for
// (AppHandle::exit_for_update) passes at once and skips it. Copies share one
// record of whether the clean-up started.
class RunEvents {
 public:
  explicit RunEvents(zv::async::Executor ex, ExitCleanupLimits limits = {});
  void operator()(const zv::shell::AppHandle& app, zv::shell::RunEvent& event) const;
  // Set by the first ordinary exit request.
  bool cleanup_started() const { return cleanup_started_->load(); }

 private:
  zv::async::Executor ex_;
  ExitCleanupLimits limits_;
  std::shared_ptr<std::atomic<bool>> cleanup_started_;
};

}  // namespace vorlix::app
