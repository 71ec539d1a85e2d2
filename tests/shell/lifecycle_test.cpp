// Setup, window close and exit requests, including an exit held back while
// a clean-up runs elsewhere.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "shell/plugins/process.hpp"
#include "tests/common/wait.hpp"

namespace zv::shell {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessRun;

// Records the run events; holds back the first exit request and, like a
// clean-up task, asks again from another thread with the same code.
struct ExitRecorder {
  // Guards the fields below: the handler writes them while the app runs and the test reads them
  // from its own thread.
  std::mutex mutex;
  // One entry per exit request, in order; empty where the request carried no code, as when the
  // last window closes.
  std::vector<std::optional<int>> requests;
  // Stays empty until the Exit event, so comparing it also proves that the event came.
  std::optional<int> exit_code;
  bool hold_first = true;

  // The handler keeps a pointer to this recorder, which therefore has to outlive the run.
  RunEventHandler handler() {
    return [this](const AppHandle& app, RunEvent& event) {
      std::lock_guard lock(mutex);
      if (event.kind() == RunEvent::Kind::Exit) exit_code = event.code();
      if (event.kind() != RunEvent::Kind::ExitRequested) return;
      requests.push_back(event.code());
      // Checked after the push, so size 1 means the first request; the repeated one finds size 2
      // and passes.
      if (hold_first && requests.size() == 1) {
        event.prevent_exit();
        // The thread gets its own copies of the handle and the code, as it may outlive this call
        // and the event. A request without a code is repeated with 0.
        std::thread([app, code = event.code().value_or(0)] { app.exit(code); }).detach();
      }
    };
  }
};

// One way to ask for an exit. first_code is what the first request carries, exit_code what the
// repeated request and the run end with; they differ only for the closed window, with none and 0.
struct Case {
  const char* what;
  std::function<void(HeadlessBackend&, const AppHandle&)> trigger;
  std::optional<int> first_code;
  int exit_code;
};

TEST(Exit, FirstRequestIsHeldBackAndTheLaterOnePasses) {
  const Case cases[] = {
      {"exit from a runtime thread",
       [](HeadlessBackend&, const AppHandle& app) { std::thread([app] { app.exit(7); }).join(); },
       7, 7},
      {"page's process exit",
       [](HeadlessBackend& b, const AppHandle&) {
         // The page still gets its answer, although its call asked for the end of the app.
         EXPECT_EQ(b.call("plugin:process|exit", {{"code", 3}}), (CallReply{true, "null"}));
       },
       3, 3},
      {"page's process exit without a code",
       [](HeadlessBackend& b, const AppHandle&) { b.call("plugin:process|exit"); }, 0, 0},
      {"last window closed", [](HeadlessBackend& b, const AppHandle&) { b.request_close("main"); },
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessBackend* backend = nullptr;
    auto builder = headless::make_builder(backend);
    builder.plugin(plugins::process());
    auto app = builder.build(testing::config_with_table());
    ASSERT_TRUE(app.ok());
    // Declared before the run, so that it is destroyed after it.
    ExitRecorder recorder;
    HeadlessRun run(std::move(app).value(), backend, recorder.handler());
    backend->wait_running();
    c.trigger(*backend, run.handle());
    EXPECT_EQ(run.wait(), c.exit_code);
    std::lock_guard lock(recorder.mutex);
    // The original request and its repetition, nothing more. ASSERT, because the next lines index
    // both entries.
    ASSERT_EQ(recorder.requests.size(), 2u);
    EXPECT_EQ(recorder.requests[0], c.first_code);
    EXPECT_EQ(recorder.requests[1], c.first_code.value_or(0));
    EXPECT_EQ(recorder.exit_code, c.exit_code);
  }
}

TEST(Exit, WindowAndCommandsKeepWorkingWhileTheExitIsHeld) {
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.invoke_handler([](Invoke& call) {
    call.resolve(nlohmann::json("alive"));
    return true;
  });
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  std::atomic<int> requests{0};
  HeadlessRun run(std::move(app).value(), backend, [&](const AppHandle&, RunEvent& event) {
    // The kind is tested first, so other events do not raise the count; only the first exit
    // request is held back.
    if (event.kind() == RunEvent::Kind::ExitRequested && ++requests == 1) event.prevent_exit();
  });
  run.handle().exit(0);
  // The request has to reach the handler before the count is read.
  backend->sync();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(backend->call("get_state"), (CallReply{true, R"("alive")"}));
  EXPECT_FALSE(run.finished());
  run.handle().exit(4);
  // The code of the request that passed, not the 0 of the one held back.
  EXPECT_EQ(run.wait(), 4);
}

// A runtime thread that queues events while the application is dropped
// never ends up its last owner: the application (its window system, its
// shared state) ends on the thread that drops it, and later events are
// no-ops. Without the closed link the emitting thread is the last owner in
// about every second round.
TEST(Exit, TheThreadThatDropsTheApplicationEndsIt) {
  // Stores the id of the thread that destroys it. Handed to the application as managed state, it
  // shows where the application ended.
  struct Probe {
    std::atomic<std::thread::id>* ended_on;
    ~Probe() { *ended_on = std::this_thread::get_id(); }
  };
  // The clash depends on timing, so one round proves little. If a fault showed in every second
  // round, all 20 would miss it about once in a million runs.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    HeadlessBackend* backend = nullptr;
    auto builder = headless::make_builder(backend);
    std::atomic<std::thread::id> ended_on{};
    builder.manage(std::make_shared<Probe>(Probe{&ended_on}));
    auto built = builder.build(testing::config_with_table());
    ASSERT_TRUE(built.ok());
    App app = std::move(built).value();
    // Kept beyond the application on purpose: the emitter goes on using it during and after the
    // drop.
    const AppHandle handle = app.handle();
    std::atomic<bool> stop{false};
    std::atomic<int> emitted{0};
    std::thread emitter([&] {
      while (!stop) {
        handle.emit_raw("vorlix:tick", "null");
        ++emitted;
      }
    });
    // The emitter must be in full swing when the application is dropped, or the two would not
    // meet.
    ASSERT_TRUE(zv::test::wait_until([&] { return emitted > 100; }, "the first events"));
    { App dropped = std::move(app); }
    EXPECT_EQ(ended_on.load(), std::this_thread::get_id());
    EXPECT_FALSE(handle.alive());
    // Only now, so that events are emitted throughout the drop and for a while after it.
    stop = true;
    // The thread uses this round's locals by reference, so it has to end before they do.
    emitter.join();
  }
}

TEST(Window, ClosePreventedByTheHandlerKeepsTheWindowAndTheApp) {
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.on_window_event([](const Window& window, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::CloseRequested && window.label() == "main") {
      // Prevents the close first and hides instead, so the window stays in existence and the app
      // does not lose its last one.
      event.prevent_close();
      ASSERT_TRUE(window.hide().ok());
    }
  });
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  HeadlessRun run(std::move(app).value(), backend);
  backend->request_close("main");
  // The page's close button takes the same path.
  EXPECT_EQ(backend->call("plugin:window|close"), (CallReply{true, "null"}));
  backend->sync();
  auto main = backend->window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->destroyed);
  EXPECT_FALSE(main->visible);
  // One hide for each of the two closes, and no entry for a destroyed window.
  EXPECT_EQ(backend->window_log(),
            (std::vector<std::string>{"create main", "hide main", "hide main"}));
  EXPECT_FALSE(run.finished());
}

TEST(Setup, RunsOnceOnTheMainThreadAfterTheWindowAndBeforeAnyCall) {
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> setups{0};
  std::atomic<bool> setup_done{false};
  std::atomic<bool> call_saw_setup_done{false};
  builder.setup([&](const AppHandle& app) -> Status {
    ++setups;
    if (!app.on_main_thread() || !app.get_window("main")) return err("too early");
    // Holds the setup open until the test releases it; the limit keeps a failed test from hanging.
    released.wait_for(zv::test::kWaitLimit);  // the page's call is queued meanwhile
    setup_done = true;
    return {};
  });
  builder.invoke_handler([&](Invoke& call) {
    // Samples the flag at the moment the command runs; a call that overtook the setup would read
    // false.
    call_saw_setup_done = setup_done.load();
    call.resolve(nlohmann::json());
    return true;
  });
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  HeadlessRun run(std::move(app).value(), backend);
  // On a thread of its own, because call waits for the answer while this thread still has to
  // release the setup.
  auto answer = std::async(std::launch::async, [&] { return backend->call("get_state"); });
  release.set_value();
  EXPECT_TRUE(zv::test::get_within(answer, "the answer to get_state").ok);
  EXPECT_TRUE(call_saw_setup_done);
  EXPECT_EQ(setups, 1);
}

TEST(Setup, AFailingHookEndsTheRunWithoutALoop) {
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.setup([](const AppHandle&) -> Status { return err("tray icon cannot be built"); });
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  ::testing::internal::CaptureStderr();
  // Runs on the test's own thread: with the hook failing, run returns 1 by itself and needs no
  // exit request.
  const int code = std::move(app).value().run();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(stderr_text, "setup hook failed: tray icon cannot be built\n");
  EXPECT_FALSE(backend->loop_running());
}

TEST(Tray, EventsReachTheHandlersWithTheApp) {
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  std::vector<std::string> seen;  // main loop only
  builder.setup([&](const AppHandle& app) -> Status {
    // Item, menu and tray build on each other, so they are made in this order, and the first error
    // is returned as the result of the hook.
    auto show = app.menu_item("show", "Anzeigen");
    if (!show) return std::move(show).take_error();
    auto menu = app.menu({*show});
    if (!menu) return std::move(menu).take_error();
    TrayConfig tray;
    tray.id = "main-tray";
    tray.menu = *menu;
    tray.show_menu_on_left_click = false;
    tray.on_menu_event = [&](const AppHandle& a, std::string_view id) {
      // The handle's state is part of the text, so the expected "menu show" also proves that the
      // app was alive.
      seen.push_back(std::string("menu ") + std::string(id) + (a.alive() ? "" : " dead"));
    };
    tray.on_icon_event = [&](const AppHandle&, const TrayIconEvent& e) {
      seen.push_back(e.state == TrayIconEvent::State::Up ? "up" : "down");
    };
    return app.create_tray(std::move(tray));
  });
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  HeadlessRun run(std::move(app).value(), backend);
  // The tray is made by the setup hook, so the clicks have to wait until that is done.
  backend->wait_running();
  backend->click_tray(
      {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Down});
  backend->choose_menu_item("show");
  // seen belongs to the main loop; read it only after both events have been handled there.
  backend->sync();
  // The click adds "down" and no menu entry, and the two events keep their order.
  EXPECT_EQ(seen, (std::vector<std::string>{"down", "menu show"}));
  auto tray = backend->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_FALSE(tray->show_menu_on_left_click);
}

TEST(Tray, CreationFailuresReachTheSetupHook) {
  // Each round lets a later step fail: with "menu" the item is still made, with "tray" both item
  // and menu are.
  for (const char* what : {"menu_item", "menu", "tray"}) {
    SCOPED_TRACE(what);
    HeadlessBackend* backend = nullptr;
    auto builder = headless::make_builder(backend);
    // The backend exists as soon as the builder does, so the failure can be arranged before the
    // hook runs.
    backend->fail_creation(what, std::string(what) + " refused");
    builder.setup([](const AppHandle& app) -> Status {
      auto item = app.menu_item("quit", "Beenden");
      if (!item) return std::move(item).take_error();
      auto menu = app.menu({*item});
      if (!menu) return std::move(menu).take_error();
      TrayConfig tray;
      tray.menu = *menu;
      return app.create_tray(std::move(tray));
    });
    auto app = builder.build(testing::config_with_table());
    ASSERT_TRUE(app.ok());
    ::testing::internal::CaptureStderr();
    // The refusal takes the path of any failing hook: code 1, and for "menu" the text "setup hook
    // failed: menu refused".
    EXPECT_EQ(std::move(app).value().run(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("setup hook failed: ") + what + " refused\n");
  }
}

}  // namespace
}  // namespace zv::shell
