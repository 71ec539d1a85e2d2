// Start-up pieces, the main window, the notification-area icon and the
// orderly exit, driven through the headless shell.
#include "src/app/lib.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "shell/headless/headless.hpp"
#include "src/context/asset_table.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace {

using zv::shell::headless::HeadlessBackend;
using zv::shell::headless::HeadlessRun;

// Start-up functions are called directly and their results compared, while window, tray and exit
// behaviour runs through App, which puts the real setup hook, window handler and run events on a
// headless backend. A test injects an event through the backend, calls sync() so that it has been
// handled, and then reads the window state or the captured log. Exit tests wait for the run's code
// instead. This helper parses the embedded brand and replaces only the VPN mode, so the other
// fields keep their embedded values.
vorlix::state::BrandConfig brand_with_mode(std::string mode) {
  auto brand = vorlix::state::parse_brand_config(vorlix::state::EMBEDDED_BRAND_JSON);
  EXPECT_TRUE(brand.ok());
  vorlix::state::BrandConfig b = std::move(brand).value();
  b.vpn.mode = std::move(mode);
  return b;
}

TEST(Startup, ProfileEndpointOnlyInExactBackendMode) {
  struct Case {
    const char* mode;
    bool profile;
  } cases[] = {
      {"backend", true}, {"Backend", false}, {" backend", false}, {"", false}, {"static", false}};
  for (const auto& c : cases) {
    auto brand = brand_with_mode(c.mode);
    auto ccd = vorlix::app::make_ccd_client(brand);
    // The mode is compared as it stands: " backend" is not trimmed and "Backend" is not folded to
    // lower case, so neither gets the profile endpoint.
    EXPECT_EQ(ccd->config_endpoint.has_value(), c.profile) << c.mode;
    // The other endpoint comes from the brand in every mode.
    EXPECT_EQ(ccd->ccd_endpoint, brand.api.ccdEndpoint);
    if (c.profile) {
      EXPECT_EQ(*ccd->config_endpoint, brand.vpn.configEndpoint);
    }
  }
}

TEST(Startup, LogFileTakesInfoWarnAndErrorOnly) {
  using L = zv::log::Level;
  auto passes = [](L level) {
    // Only the level differs between the calls, so the filter's answer can depend on nothing else
    // here.
    return vorlix::app::log_file_filter(zv::log::Record{level, "t", "m", {}});
  };
  EXPECT_FALSE(passes(L::Trace));
  EXPECT_FALSE(passes(L::Debug));
  EXPECT_TRUE(passes(L::Info));
  EXPECT_TRUE(passes(L::Warn));
  EXPECT_TRUE(passes(L::Error));
}

TEST(Startup, ContextThreadBuildsTheShellConfig) {
  // An empty asset table is enough, since the configuration checked below does not come from the
  // assets.
  auto built = vorlix::app::build_context_on_thread(vorlix::context::AssetTable{});
  // Stops the test before an error result is dereferenced.
  ASSERT_TRUE(built.ok()) << built.error();
  auto config = vorlix::app::make_shell_config(*built);

  EXPECT_EQ(config.product_name, "ZARN Vorlix");
  EXPECT_EQ(config.version, "0.13.0");
  EXPECT_EQ(config.identifier, "cloud.velto.vorlix");
  // Guards the index below and also fixes that start-up declares a single window.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.start_path, "/index.html");
  EXPECT_EQ(w.title, "ZARN Vorlix");
  EXPECT_EQ(w.size, (zv::shell::Size{448, 720}));
  EXPECT_EQ(w.min_size, (zv::shell::Size{400, 600}));
  EXPECT_TRUE(w.centered);
  // The window has no system frame and a fixed size.
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_FALSE(w.devtools);
  ASSERT_TRUE(config.default_window_icon.has_value());
  // A 32 by 32 icon with four bytes per pixel, 4096 bytes in all.
  EXPECT_EQ(config.default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_TRUE(config.plugin_settings.contains("updater"));
  // A fixed count, so adding or removing a permission fails here until the number is updated too.
  EXPECT_EQ(config.permissions.allowed.size(), 109u);
}

// The real start-up's shell pieces on a headless backend.
struct App {
  zv::async::Runtime runtime;  // the clean-up runs on it
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<HeadlessRun> run;
  // Kept as a member because an exit test asks it afterwards whether the clean-up started. It
  // takes the executor, so the runtime must be declared before it.
  vorlix::app::RunEvents run_events{runtime.executor()};

  App() {
    auto builder = zv::shell::headless::make_builder(backend);
    auto flow = std::make_shared<vorlix::state::FlowOrchestrator>();
    // The order follows the structure's fields: authentication, VPN manager, address cache,
    // executor.
    vorlix::app::SetupHandles handles{
        std::make_shared<vorlix::auth::SharedAuth>(vorlix::state::KeycloakConfig{}, flow),
        std::make_shared<vorlix::vpn::SharedVpn>(runtime.executor(), flow),
        std::make_shared<vorlix::vpn::SharedWanIp>(), runtime.executor()};
    // The objects managed here are the very ones the hook receives, so commands and background
    // tasks work on the same state.
    builder.manage(flow).manage(handles.auth).manage(handles.vpn).manage(handles.wan_ip);
    // This handler is what turns a close request into hiding the window.
    builder.on_window_event(vorlix::app::on_main_window_event);
    // The public address is asked of a loopback port that refuses at once.
    builder.setup([handles](const zv::shell::AppHandle& app) {
      return vorlix::app::setup(app, handles, {.wan_ip = {.url = "https://127.0.0.1:1/wan-ip"}});
    });
    auto config = zv::shell::headless::test_config("test.zv.lib");
    // The tray test expects this name as the tooltip.
    config.product_name = "ZARN Vorlix";
    config.default_window_icon = zv::shell::Icon{1, 1, {1, 2, 3, 4}};
    auto app = builder.build(std::move(config));
    EXPECT_TRUE(app.ok());
    run = std::make_unique<HeadlessRun>(std::move(app).value(), backend, run_events);
    backend->wait_running();
  }
};

TEST(MainWindow, TrayMenuAndCloseHideThenShow) {
  zv::log::Capture log;
  App app;
  auto tray = app.backend->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "ZARN Vorlix");
  // A left click is kept free for restoring the window, so it must not open the menu.
  EXPECT_FALSE(tray->show_menu_on_left_click);
  ASSERT_EQ(tray->menu.items.size(), 2u);
  EXPECT_EQ(tray->menu.items[0].id, "show");
  EXPECT_EQ(tray->menu.items[0].text, "Anzeigen");
  EXPECT_EQ(tray->menu.items[1].id, "quit");
  EXPECT_EQ(tray->menu.items[1].text, "Beenden");

  app.backend->request_close("main");
  // Events are handled on the application's side; without this the queries below could see the
  // state from before the close.
  app.backend->sync();
  auto window = app.backend->window("main");
  ASSERT_TRUE(window.has_value());
  // Hidden, not destroyed, so the tray can bring back the same window.
  EXPECT_FALSE(window->destroyed);
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(log.contains("[window] hiding main window to tray"));

  // A press does nothing, the release brings the window back.
  using E = zv::shell::TrayIconEvent;
  app.backend->click_tray({E::Kind::Click, E::Button::Left, E::State::Down});
  // A right button release must not restore either; only the left release further down does.
  app.backend->click_tray({E::Kind::Click, E::Button::Right, E::State::Up});
  app.backend->sync();
  EXPECT_FALSE(app.backend->window("main")->visible);
  app.backend->click_tray({E::Kind::Click, E::Button::Left, E::State::Up});
  app.backend->sync();
  // Read again, because the earlier value is a snapshot and does not follow the window.
  window = app.backend->window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  // The window must not be left on top of others once it has been restored.
  EXPECT_FALSE(window->always_on_top);
  // The values in the record describe the window before the restore: hidden, but not minimized.
  EXPECT_TRUE(log.contains("[window] restoring main window (visible=false, minimized=false)"));

  app.backend->choose_menu_item("unknown");
  app.backend->sync();
  // An unknown menu id is ignored; in particular it does not count as quit.
  EXPECT_FALSE(app.run->finished());
}

TEST(MainWindow, FailedWindowOperationsAreLoggedAndPassedOver) {
  zv::log::Capture log;
  App app;
  // Only the Show action is made to fail, so whatever follows it can still succeed.
  app.backend->fail_action("main", zv::shell::WindowAction::Show, "no display");
  app.backend->set_query("main", zv::shell::WindowQuery::Focused, false);
  app.backend->choose_menu_item("show");
  app.backend->sync();
  EXPECT_TRUE(log.contains("[window] failed to show main window: no display"));
  auto entries = app.backend->window_log();
  // An attention request in the window log shows that the restore went on after the failed Show.
  EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                         [](const std::string& e) { return e.find("attention") != e.npos; }),
            entries.end());
}

TEST(Exit, FirstRequestRunsTheCleanUpThenExitsWithItsCode) {
  zv::log::Capture log;
  App app;
  // Quit in the menu takes the same way out as an exit request with code 0, clean-up included.
  app.backend->choose_menu_item("quit");
  EXPECT_EQ(app.run->wait(), 0);
  // No lease and no tunnel: both steps succeed at once.
  const std::vector<std::string> expected = {
      "[exit] Cleaning up VPN before app shutdown", "[exit] lease released cleanly",
      "[exit] VPN cleanly disconnected", "[exit] Cleanup complete, exiting with code 0"};
  std::vector<std::string> exit_lines;
  for (const auto& line : log.lines())
    if (line.message.rfind("[exit]", 0) == 0) exit_lines.push_back(line.message);
  // Comparing the whole list checks the order and that no step is logged twice.
  EXPECT_EQ(exit_lines, expected);
  // The flag is visible through the fixture's own object although the run was handed run_events at
  // construction, so both report on one state.
  EXPECT_TRUE(app.run_events.cleanup_started());
}

TEST(Exit, UpdaterExitSkipsTheCleanUp) {
  zv::log::Capture log;
  App app;
  // Goes through the full application, so the skip is shown to hold with the real setup hook in
  // place as well.
  app.run->handle().exit_for_update(0);
  EXPECT_EQ(app.run->wait(), 0);
  EXPECT_TRUE(log.contains("[exit] updater-triggered exit requested — skipping VPN cleanup"));
  EXPECT_FALSE(log.contains("[exit] Cleaning up VPN before app shutdown"));
}

}  // namespace
