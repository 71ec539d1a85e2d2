/*
 * Connects the application to the shell: it turns the built context into the shell's
 * configuration, starts the tray and the background tasks, and answers window, tray and run
 * events. setup stores the sign-in and web-authentication handlers in the shared managers, and
 * those later lead back to show_main_window or to the VPN flow. Closing the main window only hides
 * it, so leaving goes through exit_app. RunEvents holds the first such exit back while
 * run_exit_cleanup releases the lease, disconnects and closes the pipe. The auth and VPN managers
 * are shared between these paths and reached under their own asynchronous locks.
 */
#include "src/app/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/window_state.hpp"
#include "src/app/invoke.hpp"
#include "src/auth/refresh.hpp"
#include "src/context/asset_table.hpp"
#include "src/context/permissions.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/brand.hpp"
#include "src/state/deployment.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "src/support/update.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::app {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::context;
using namespace vorlix::auth;
using namespace vorlix::vpn;

namespace {

// In bytes, 8 * 1024 * 1024 = 8388608. The error text in build_context_on_thread spells out the
// same size, so the two change together.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The window is shown and raised on the main loop; the hook runs on the
// runtime. AppHandle is weak, so the hook keeps no application alive.
zv::async::Task<void> install_sign_in_presenter(zv::shell::AppHandle app,
                                                std::shared_ptr<SharedAuth> auth) {
  // The guard lives to the end of the coroutine, so the hook is stored under the auth lock. setup
  // waits for this before it starts the refresh loop, which shares the same object.
  auto locked = co_await auth->lock();
  locked->on_signed_in = std::make_shared<const std::function<void()>>(
      [app] { app.post([app] { show_main_window(app); }); });
}

// Copies one window's settings field by field. An absent maximum size stays absent instead of
// turning into a size of zero, and an unset devtools flag counts as off.
zv::shell::WindowConfig to_shell_window(const WindowConfig& w) {
  zv::shell::WindowConfig out;
  out.label = w.label;
  // The configured address is taken as relative: "index.html" becomes "/index.html", and one that
  // already began with a slash would get two.
  out.start_path = "/" + w.url;
  out.title = w.title;
  out.size = {static_cast<int>(w.size.width), static_cast<int>(w.size.height)};
  out.min_size =
      zv::shell::Size{static_cast<int>(w.min_size.width), static_cast<int>(w.min_size.height)};
  if (w.max_size)
    out.max_size =
        zv::shell::Size{static_cast<int>(w.max_size->width), static_cast<int>(w.max_size->height)};
  out.centered = w.center;
  out.resizable = w.resizable;
  out.maximizable = w.maximizable;
  out.minimizable = w.minimizable;
  out.closable = w.closable;
  out.decorations = w.decorations;
  out.shadow = w.shadow;
  out.visible = w.visible;
  out.focus = w.focus;
  out.always_on_top = w.always_on_top;
  out.skip_taskbar = w.skip_taskbar;
  out.zoom_hotkeys = w.zoom_hotkeys;
  out.devtools = w.devtools.value_or(false);
  return out;
}

// Calls one of the window's yes/no queries through a member pointer and folds a failed query into
// false, so the log lines and the focus check need no error path of their own.
bool query_or_false(const zv::shell::Window& window,
                    zv::Result<bool> (zv::shell::Window::*q)() const) {
  auto r = (window.*q)();
  return r.ok() && *r;
}

}  // namespace

// Works by exclusion: a further log level would reach the file unless it were listed here.
bool log_file_filter(const zv::log::Record& record) {
  return record.level != zv::log::Level::Debug && record.level != zv::log::Level::Trace;
}

zv::shell::ShellConfig make_shell_config(const AppContext& context) {
  zv::shell::ShellConfig config;
  config.product_name = context.config.product_name;
  config.version = context.config.version;
  config.identifier = context.config.identifier;
  for (const auto& w : context.config.windows) config.windows.push_back(to_shell_window(w));
  std::shared_ptr<const AssetLookup> assets = context.assets;
  // The resolver owns a share of the asset table, so it keeps serving after the context it came
  // from is gone. A path the table does not serve yields no response; a served one is answered
  // with status 200.
  config.assets = [assets](std::string_view path) -> std::optional<zv::shell::AssetResponse> {
    auto served = assets->serve(path);
    if (!served) return std::nullopt;
    return zv::shell::AssetResponse{200, std::move(served->mime_type), std::move(served->headers),
                                    std::move(served->body)};
  };
  // The three hosts are told apart by position only and have the same type, so a swapped pair
  // would still compile.
  config.permissions = context::permission_table({std::string(deployment::IDENTITY_PROVIDER_HOST),
                                                  std::string(deployment::BACKEND_HOST),
                                                  std::string(deployment::RELEASE_HOST)});
  if (context.default_window_icon) {
    const Icon& icon = *context.default_window_icon;
    config.default_window_icon =
        zv::shell::Icon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  }
  for (const auto& [name, settings] : context.config.plugins)
    config.plugin_settings[name] = settings;
  return config;
}

std::shared_ptr<CcdClient> make_ccd_client(const BrandConfig& brand) {
  std::optional<std::string> profile_endpoint;
  if (is_backend_mode(brand.vpn.mode)) profile_endpoint = brand.vpn.configEndpoint;
  return std::make_shared<CcdClient>(brand.api.ccdEndpoint, std::move(profile_endpoint));
}

// Hands the work over through a Job on this function's stack. That holds because the path after a
// successful pthread_create always reaches pthread_join before the Job goes away; an earlier
// return would leave the thread writing into a dead frame.
zv::Result<AppContext> build_context_on_thread(AssetTable table) {
  struct Job {
    AssetTable table;
    std::optional<zv::Result<AppContext>> result;
  } job{std::move(table), std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) {
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // pthread_create takes; the Job travels as the void pointer.
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* j = static_cast<Job*>(arg);
          // Linux allows 15 characters plus the terminator for a thread name. This one has 11; a
          // longer one than allowed would be refused.
          pthread_setname_np(pthread_self(), "app-context");
          j->result.emplace(run_context_builder(std::move(j->table)));
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  // The pthread calls return their error number instead of setting errno, so rc is what gets
  // turned into text. Both a refused stack size and a failed start end here, with no thread to
  // join.
  if (rc != 0) {
    return zv::err("unable to create thread with 8MiB stack: " + zv::text::os_error_text(rc),
                   NoContextThread);
  }
  pthread_join(thread, nullptr);
  // The thread filled the result before it ended, and the join makes that write visible here, so
  // the optional holds a value.
  return std::move(*job.result);
}

zv::Status setup(const zv::shell::AppHandle& app, const SetupHandles& handles,
                 const SetupOptions& options) {
  // Comes before the handlers below are stored, because open_web_auth_url asks for this
  // application's flow orchestrator.
  flow::init(app);
  if (!handles.auth) return zv::err("missing the shared AuthManager");
  if (!handles.vpn) return zv::err("missing the shared VpnManager");
  if (!handles.wan_ip) return zv::err("missing the shared WanIpCache");
  if (handles.executor == nullptr) return zv::err("missing the executor of the async runtime");
  // Installer folders of earlier runs that were killed or ended early.
  support::sweep_installer_folders(support::temp_root({}));

  // The ids "show" and "quit" are what on_tray_menu_event compares against; the second argument is
  // only the visible label.
  auto show = app.menu_item("show", "Anzeigen");
  if (!show.ok()) return std::move(show).take_error();
  auto quit = app.menu_item("quit", "Beenden");
  if (!quit.ok()) return std::move(quit).take_error();
  auto menu = app.menu({std::move(show).value(), std::move(quit).value()});
  if (!menu.ok()) return std::move(menu).take_error();

  zv::shell::TrayConfig tray;
  tray.id = "main-tray";
  tray.icon = app.default_window_icon();
  // A missing icon does not end the setup: the tray is still created and only the log tells of it.
  if (!tray.icon)
    zv::log::warn(kLibTarget,
                  "[setup] default_window_icon() returned None — tray will have no icon");
  tray.tooltip = "ZARN Vorlix";
  tray.menu = std::move(menu).value();
  // The left click is kept for on_tray_icon_event, which restores the window; the menu would
  // otherwise open on the same click.
  tray.show_menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  // The last step whose failure ends the setup. The background tasks start after it, so a setup
  // that fails leaves none of them running.
  if (auto created = app.create_tray(std::move(tray)); !created.ok()) return created;

  // The user left for the browser to sign in: the window comes back in
  // front once that is done, as it does for a second start.
  zv::async::block_on(install_sign_in_presenter(app, handles.auth));

  // The token watcher runs for the life of the process.
  std::shared_ptr<SharedVpn> vpn = handles.vpn;
  // The callback owns its own reference to the VPN manager, which is why vpn can be moved away
  // further down. It lets the loop ask for a disconnect without handling the manager itself.
  zv::async::spawn(handles.executor, background_refresh_loop(app, handles.auth, [vpn] {
                     return disconnect_shared_vpn(vpn);
                   }));

  // The public address, once; nobody waits for it.
  zv::async::spawn(handles.executor, fetch_wan_ip(handles.wan_ip, options.wan_ip));

  // The handler is in place before the loop handles the first page call.
  zv::async::block_on(install_web_auth_handler(app, std::move(vpn)));
  return {};
}

// Tray, second start and finished sign-in all end here, so the window may be hidden, minimized or
// already in front. A step that fails is logged and the next one is still tried.
void show_main_window(const zv::shell::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) {
    zv::log::warn(kLibTarget, "[window] tray restore requested but main window was not found");
    return;
  }
  using W = zv::shell::Window;
  zv::log::info(kLibTarget, "[window] restoring main window (visible={}, minimized={})",
                query_or_false(*window, &W::is_visible), query_or_false(*window, &W::is_minimized));
  if (auto s = window->unminimize(); !s.ok())
    zv::log::warn(kLibTarget, "[window] failed to unminimize main window: {}", s.error());
  if (auto s = window->show(); !s.ok())
    zv::log::warn(kLibTarget, "[window] failed to show main window: {}", s.error());
  // Being topmost for a moment lifts the window above the others where a focus request alone may
  // not. It is switched off again after set_focus, so the window does not stay pinned.
  if (auto s = window->set_always_on_top(true); !s.ok())
    zv::log::warn(kLibTarget, "[window] failed to promote main window: {}", s.error());
  if (auto s = window->set_focus(); !s.ok())
    zv::log::warn(kLibTarget, "[window] failed to focus main window: {}", s.error());
  if (auto s = window->set_always_on_top(false); !s.ok())
    zv::log::warn(kLibTarget, "[window] failed to restore always-on-top state: {}", s.error());
  // The system may decline to hand over the focus. A failed query counts as not focused too, so
  // the user then gets the attention signal rather than nothing.
  if (!query_or_false(*window, &W::is_focused)) {
    if (auto s = window->request_user_attention(W::Attention::Informational); !s.ok())
      zv::log::warn(kLibTarget, "[window] failed to request user attention: {}", s.error());
  }
  // The queries are arguments and would run even for a record that is then dropped, so the level
  // is checked first.
  if (zv::log::enabled(zv::log::Level::Info)) {
    zv::log::info(kLibTarget, "[window] main window restore complete (visible={}, minimized={})",
                  query_or_false(*window, &W::is_visible),
                  query_or_false(*window, &W::is_minimized));
  }
}

void on_main_window_event(const zv::shell::Window& window, zv::shell::WindowEvent& event) {
  if (window.label() != "main" || event.kind() != zv::shell::WindowEvent::Kind::CloseRequested)
    return;
  // The close is stopped before hiding is tried, so the window survives even when hide fails.
  event.prevent_close();
  zv::log::info(kLibTarget, "[window] hiding main window to tray");
  if (auto s = window.hide(); !s.ok())
    zv::log::warn(kLibTarget, "[window] failed to hide main window: {}", s.error());
}

void on_tray_menu_event(const zv::shell::AppHandle& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    exit_app(app, 0);
  }
}

void on_tray_icon_event(const zv::shell::AppHandle& app, const zv::shell::TrayIconEvent& event) {
  using E = zv::shell::TrayIconEvent;
  // Acts on the release only, so one click, made of a press and a release, restores the window
  // once.
  if (event.kind == E::Kind::Click && event.button == E::Button::Left &&
      event.state == E::State::Up)
    show_main_window(app);
}

// The arguments and working directory of the second start are ignored; it just brings the running
// window forward.
void on_second_instance(const zv::shell::AppHandle& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

void exit_app(const zv::shell::AppHandle& app, int code) { app.exit(code); }

RunEvents::RunEvents(zv::async::Executor ex, ExitCleanupLimits limits)
    : ex_(std::move(ex)),
      limits_(limits),
      cleanup_started_(std::make_shared<std::atomic<bool>>(false)) {}

void RunEvents::operator()(const zv::shell::AppHandle& app, zv::shell::RunEvent& event) const {
  if (event.kind() != zv::shell::RunEvent::Kind::ExitRequested) return;
  // Checked first, so an exit for an update is neither held back nor made to abandon the update
  // runs below.
  if (app.updater_exit_requested()) {
    zv::log::info(kLibTarget, "[exit] updater-triggered exit requested — skipping VPN cleanup");
    return;
  }
  // A download under way is cancelled by the exit: its folder goes now.
  if (auto runs = app.state<support::UpdateRuns>()) runs->abandon();
  bool expected = false;
  // Only the call that flips the flag from false to true holds its exit back. With code 3, the
  // first request starts the clean-up with 3, and the exit the clean-up asks for at its end finds
  // the flag set and passes. A further request made while the clean-up runs passes as well,
  // without waiting for it.
  if (cleanup_started_->compare_exchange_strong(expected, true)) {
    event.prevent_exit();
    zv::async::spawn(ex_, run_exit_cleanup(app, event.code().value_or(0), limits_));
  }
}

zv::async::Task<void> run_exit_cleanup(zv::shell::AppHandle app, int code,
                                       ExitCleanupLimits limits) {
  // Each step has its own time limit and no failure stops the exit: with the defaults 2 s, 8 s and
  // 1 s come to about 11 s at most. The pipe closes last because the lease release goes through
  // the same client.
  zv::log::info(kLibTarget, "[exit] Cleaning up VPN before app shutdown");
  auto vpn = app.state<SharedVpn>();

  // Captures nothing and takes vpn as a parameter: a coroutine copies its parameters into its
  // frame, whereas captures would stay behind in the lambda object.
  auto release = [](std::shared_ptr<SharedVpn> vpn) -> zv::async::Task<RequestResult<void>> {
    std::shared_ptr<VpnIpcClient> ipc;
    {
      // The lock covers just the copying of the pointer. The call to the service runs without it,
      // and the copy keeps the client alive meanwhile.
      auto locked = co_await vpn->lock();
      ipc = locked->ipc;
    }
    auto released = co_await ipc->release_lease();
    co_return released;
  };
  auto released = co_await zv::async::with_timeout(limits.release_lease, release(vpn));
  // An empty outer value means the limit ran out; the inner result may be read only when the step
  // finished.
  if (!released) {
    zv::log::warn(kLibTarget, "[exit] release-lease timed out after 2s — proceeding");
  } else if (released->ok()) {
    zv::log::info(kLibTarget, "[exit] lease released cleanly");
  } else {
    zv::log::warn(kLibTarget, "[exit] release-lease failed: {} — proceeding",
                  released->failure().message);
  }

  // The whole disconnect runs under the manager's lock; the limit covers the
  // wait for it, and an abandoned step neither takes the lock later nor
  // sends anything.
  auto disconnected =
      co_await zv::async::with_timeout(limits.disconnect, disconnect_shared_vpn(vpn));
  if (!disconnected) {
    zv::log::warn(kLibTarget, "[exit] VPN disconnect timed out after 8s — continuing exit");
  } else if (disconnected->ok()) {
    zv::log::info(kLibTarget, "[exit] VPN cleanly disconnected");
  } else {
    zv::log::warn(kLibTarget, "[exit] VPN disconnect returned error: {} — continuing exit",
                  disconnected->error());
  }

  // The pipe ends before the program does, so the service sees the client go.
  auto close_pipe = [](std::shared_ptr<SharedVpn> vpn) -> zv::async::Task<void> {
    std::shared_ptr<VpnIpcClient> ipc;
    {
      auto locked = co_await vpn->lock();
      ipc = locked->ipc;
    }
    co_await ipc->close();
  };
  // The outcome is not looked at, since the exit follows either way; the limit keeps a stuck pipe
  // or a held lock from blocking it.
  co_await zv::async::with_timeout(std::chrono::seconds(1), close_pipe(vpn));

  zv::log::info(kLibTarget, "[exit] Cleanup complete, exiting with code {}", code);
  exit_app(app, code);
}

}  // namespace vorlix::app
