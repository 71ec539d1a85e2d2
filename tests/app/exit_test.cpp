// The orderly exit on the headless shell against the scripted VPN service on
// a real socket: the lease release and the disconnect under their limits,
// the records, the requests the service saw and the exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "shell/headless/headless.hpp"
#include "src/app/lib.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/wait.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

using namespace std::chrono_literals;
using zv::fake::Action;
using zv::fake::FakeService;
using zv::test::TempDir;

// Each test builds a fresh rig, made of a fake service on a socket, a VPN manager whose client
// talks to it, and a headless application with the exit handler. The test may connect, scripts the
// replies, asks the run handle to exit and waits for the code. It then compares the [exit] records
// in the captured log with the command lines the service got, and one test adds the flow payloads.
// The log capture is declared before the rig, so it sees the whole run and is destroyed after it.
bool wait_until(const std::function<bool()>& done) {
  return zv::test::wait_until(done, "the expected state");
}

// The VPN flow's announcements, as the rig's orchestrator makes them.
struct FlowRecord {
  // Transitions made by the clean-up arrive from the runtime while the test thread reads, so both
  // sides take this mutex.
  std::mutex mutex;
  std::vector<std::string> vpn;

  // Returns a copy, so a test can index the payloads without holding the lock.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex);
    return vpn;
  }
};

// Member order matters here. The folder must exist before the service opens its socket in it, and
// destruction runs backwards, so the run goes first and the runtime last.
struct ExitRig {
  zv::async::Runtime runtime;  // the clean-up runs on it
  TempDir dir;
  FakeService service{(dir.path() / "vpn.sock").string()};
  // Shared because the orchestrator's callback keeps its own reference and must find the record
  // alive whenever it fires.
  std::shared_ptr<FlowRecord> record = std::make_shared<FlowRecord>();
  std::shared_ptr<vorlix::state::FlowOrchestrator> flow;
  std::shared_ptr<vorlix::vpn::SharedVpn> vpn;
  zv::shell::headless::HeadlessBackend* backend = nullptr;
  std::unique_ptr<zv::shell::headless::HeadlessRun> run;

  // With the defaults, a service that answers neither step costs about 300 + 600 = 900 ms per exit
  // instead of many seconds.
  explicit ExitRig(vorlix::app::ExitCleanupLimits limits = {.release_lease = 300ms,
                                                            .disconnect = 600ms}) {
    flow = std::make_shared<vorlix::state::FlowOrchestrator>(
        [record = record](std::string_view event, std::string payload) {
          // Dropping the other flow events keeps the indexes in the record a pure count of VPN
          // announcements.
          if (event != "flow:vpn") return;
          std::lock_guard lock(record->mutex);
          record->vpn.push_back(std::move(payload));
        });
    vorlix::pipe::VpnIpcClient::Options options;
    // The fake service lives in this process, so the uid expected at the other end of the socket
    // is the test's own.
    options.pipe = {.path = service.path(), .expected_uid = static_cast<std::uint32_t>(getuid())};
    vpn = std::make_shared<vorlix::vpn::SharedVpn>(
        flow, std::make_shared<vorlix::pipe::VpnIpcClient>(runtime.executor(), options));

    namespace hl = zv::shell::headless;
    auto builder = hl::make_builder(backend);
    // The exit handler below is given only an executor and limits, so it has to reach the
    // orchestrator and the manager through what is managed here.
    builder.manage(flow).manage(vpn);
    auto app = builder.build(hl::test_config("test.zv.exit"));
    EXPECT_TRUE(app.ok());
    // The program's handler, with the rig's shortened limits.
    run = std::make_unique<hl::HeadlessRun>(std::move(app).value(), backend,
                                            vorlix::app::RunEvents(runtime.executor(), limits));
    // A test's exit request should meet an application that is already running, so the constructor
    // does not return earlier.
    backend->wait_running();
  }

  // Connected, with the service's lease taken as a connect takes it.
  void connect() {
    // The manager is passed as a parameter, not captured, because a coroutine copies its
    // parameters into its own frame while captures stay in the lambda object.
    zv::async::block_on([](std::shared_ptr<vorlix::vpn::SharedVpn> v) -> zv::async::Task<void> {
      // The lock is held to the end of the coroutine, so nobody can see a manager with an open
      // pipe but no Connected state.
      auto locked = co_await v->lock();
      auto opened = co_await locked->ipc->connect_pipe();
      EXPECT_TRUE(opened.ok()) << opened.error();
      auto hello = co_await locked->ipc->send_hello();
      EXPECT_TRUE(hello.ok());
      // The state and address are set by hand; no tunnel is started.
      move_vpn(*locked, vorlix::vpn::VpnState::Connected, {});
      locked->vpn_ip = "10.8.0.2";
    }(vpn));
    // The orchestrator is separate from the manager and checks its transitions, so it is walked
    // through Connecting to Connected on its own.
    flow->transition_vpn(vorlix::state::vpn_flow::Connecting{});
    flow->transition_vpn(vorlix::state::vpn_flow::Connected{1, "Test", "10.8.0.2", std::nullopt});
  }

  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& line : service.lines()) {
      // The third argument turns parse exceptions off; a line that is not valid JSON becomes a
      // discarded value and fails the object test below.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j.value("cmd", ""));
    }
    return out;
  }
};

// Keeps only messages that start with the exit prefix, in log order, so tests can compare the
// whole sequence without depending on other records.
std::vector<std::string> exit_records(const zv::log::Capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.message.rfind("[exit]", 0) == 0) out.push_back(line.message);
  return out;
}

const std::string kStart = "[exit] Cleaning up VPN before app shutdown";
const std::string kReleased = "[exit] lease released cleanly";
const std::string kDisconnected = "[exit] VPN cleanly disconnected";
// The expected wording is the same under the rig's 300 ms limit and under the real one, so the
// duration in it does not follow the configured limits.
const std::string kReleaseTimedOut = "[exit] release-lease timed out after 2s — proceeding";
const std::string kDisconnectTimedOut =
    "[exit] VPN disconnect timed out after 8s — continuing exit";
// The code in the record is the requested one, so exit(3) gives a text ending in "code 3".
std::string done(int code) {
  return "[exit] Cleanup complete, exiting with code " + std::to_string(code);
}

TEST(ExitCleanUp, IdleWithoutPipeSendsNothing) {
  zv::log::Capture log;
  ExitRig rig;
  rig.run->handle().exit(0);
  EXPECT_EQ(rig.run->wait(), 0);
  EXPECT_EQ(exit_records(log),
            (std::vector<std::string>{kStart, kReleased, kDisconnected, done(0)}));
  // Both steps report success, yet the service never saw a connection: the clean-up does not open
  // a pipe merely to say goodbye.
  EXPECT_EQ(rig.service.connections(), 0u);
}

TEST(ExitCleanUp, ConnectedReleasesTheLeaseThenDisconnects) {
  zv::log::Capture log;
  ExitRig rig;
  rig.connect();
  // connect() has already caused announcements, so the exit's own are counted from this index.
  const auto before = rig.record->payloads().size();
  rig.run->handle().exit(0);
  EXPECT_EQ(rig.run->wait(), 0);
  EXPECT_EQ(exit_records(log),
            (std::vector<std::string>{kStart, kReleased, kDisconnected, done(0)}));
  auto lines = rig.service.lines_of("release-lease");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0]).value("lease_id", ""), "lease-1");
  auto cmds = rig.commands();
  // Guards the iterator arithmetic below, which needs at least two entries; the third stands for
  // what connect() sent.
  ASSERT_GE(cmds.size(), 3u);
  // Only the last two commands are pinned, which proves the order: the lease must go back before
  // the disconnect.
  EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
            (std::vector<std::string>{"release-lease", "disconnect"}));
  auto flow = rig.record->payloads();
  // Exactly two announcements belong to the exit, disconnecting and then disconnected.
  ASSERT_EQ(flow.size(), before + 2);
  EXPECT_EQ(flow[before], R"({"state":"disconnecting"})");
  EXPECT_EQ(flow[before + 1], R"({"state":"disconnected"})");
}

TEST(ExitCleanUp, RefusalsAreLoggedAndTheExitGoesOn) {
  struct Case {
    Action release, disconnect;
    std::string release_record, disconnect_record;
  };
  const Case cases[] = {
      {Action::refuse("busy"), Action::refuse("busy"),
       "[exit] release-lease failed: busy — proceeding",
       "[exit] VPN disconnect returned error: busy — continuing exit"},
      // A refusal without a reason carries the client's own texts.
      {Action::ok({{"ok", false}}), Action::ok({{"ok", false}}),
       "[exit] release-lease failed: release_lease failed — proceeding",
       "[exit] VPN disconnect returned error: Disconnect refused — continuing exit"},
  };
  // A run can exit only once, so each case needs its own rig and its own log.
  for (const auto& c : cases) {
    zv::log::Capture log;
    ExitRig rig;
    rig.connect();
    // Replies are scripted after connect(), so the opening exchange still gets the service's
    // normal answers.
    rig.service.set_action("release-lease", c.release);
    rig.service.set_action("disconnect", c.disconnect);
    rig.run->handle().exit(0);
    // A refused step does not change the exit code; it stays the requested 0.
    EXPECT_EQ(rig.run->wait(), 0);
    EXPECT_EQ(exit_records(log),
              (std::vector<std::string>{kStart, c.release_record, c.disconnect_record, done(0)}));
  }
}

TEST(ExitCleanUp, ASilentServiceMeetsBothLimits) {
  zv::log::Capture log;
  ExitRig rig;
  rig.connect();
  rig.service.set_action("release-lease", Action::never());
  rig.service.set_action("disconnect", Action::never());
  rig.run->handle().exit(0);
  EXPECT_EQ(rig.run->wait(), 0);
  // The second step still gets its own time after the first has run out, so both time-out records
  // appear before the final one.
  EXPECT_EQ(exit_records(log),
            (std::vector<std::string>{kStart, kReleaseTimedOut, kDisconnectTimedOut, done(0)}));
}

TEST(ExitCleanUp, AHeldManagerLockTimesBothStepsOutAndNothingIsSentLater) {
  zv::log::Capture log;
  ExitRig rig;
  rig.connect();
  // Taken after connect(), so any later growth would come from the clean-up.
  const auto sent_before = rig.service.lines().size();
  // Another task holds the manager's lock until the test lets go.
  auto [gate_tx, gate_rx] = zv::async::oneshot<std::monostate>();
  auto holder = [](std::shared_ptr<vorlix::vpn::SharedVpn> v,
                   zv::async::OneShotReceiver<std::monostate> gate) -> zv::async::Task<void> {
    auto locked = co_await v->lock();
    co_await gate.recv();
  };
  // The receiver is moved into the coroutine's frame, so the holder keeps the lock until the gate
  // below is sent.
  zv::async::spawn(rig.runtime.executor(), holder(rig.vpn, std::move(gate_rx)));
  // A successful try_lock is a temporary that frees the lock at once, so polling does not block
  // the holder. The exit must not start before the holder really has the lock.
  ASSERT_TRUE(wait_until([&] { return !rig.vpn->try_lock().has_value(); }));
  rig.run->handle().exit(0);
  EXPECT_EQ(rig.run->wait(), 0);
  // Both steps need the manager's lock, so each waits for it within its own limit and times out.
  EXPECT_EQ(exit_records(log),
            (std::vector<std::string>{kStart, kReleaseTimedOut, kDisconnectTimedOut, done(0)}));
  gate_tx.send(std::monostate{});
  // Once the lock is free, an abandoned step must not come back to life.
  ASSERT_TRUE(wait_until([&] { return rig.vpn->try_lock().has_value(); }));
  // Gives a step that was still queued for the lock time to send something before the count is
  // compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.service.lines().size(), sent_before);
}

TEST(ExitCleanUp, TheCodeTheSecondRequestAndTheUpdaterFlag) {
  {
    zv::log::Capture log;
    ExitRig rig;
    rig.run->handle().exit(3);
    EXPECT_EQ(rig.run->wait(), 3);
    EXPECT_TRUE(log.contains(done(3)));
  }
  {
    // A second request while the clean-up waits on a silent service ends at once.
    zv::log::Capture log;
    // With 20 s per step the first request cannot finish by itself during the test, so a prompt
    // end must come from the second one.
    ExitRig rig({.release_lease = 20s, .disconnect = 20s});
    rig.connect();
    rig.service.set_action("release-lease", Action::never());
    rig.run->handle().exit(0);
    // Seeing the request at the service proves that the clean-up is under way and waiting.
    ASSERT_TRUE(wait_until([&] { return rig.service.lines_of("release-lease").size() == 1; }));
    rig.run->handle().exit(5);
    EXPECT_EQ(rig.run->wait(), 5);
    // The first clean-up is abandoned, so its completion record must not appear.
    EXPECT_FALSE(log.contains(done(0)));
  }
  {
    zv::log::Capture log;
    ExitRig rig;
    rig.connect();
    const auto sent_before = rig.service.lines().size();
    rig.run->handle().exit_for_update(0);
    EXPECT_EQ(rig.run->wait(), 0);
    EXPECT_TRUE(log.contains("[exit] updater-triggered exit requested — skipping VPN cleanup"));
    EXPECT_FALSE(log.contains(kStart));
    // Skipping the clean-up leaves the service untouched even though the manager is connected and
    // holds a lease.
    EXPECT_EQ(rig.service.lines().size(), sent_before);
  }
}

TEST(ExitCleanUp, ConnectedWithoutPipeDisconnectsLocally) {
  zv::log::Capture log;
  ExitRig rig;
  rig.connect();
  rig.service.close_connection();
  // The manager still believes it is connected: the event consumer that
  // would notice the loss is not running here.
  ASSERT_TRUE(wait_until([&] {
    // Waits until the client itself has noticed the closed socket; otherwise the exit could still
    // try to use the pipe.
    return !zv::async::block_on(
        [](std::shared_ptr<vorlix::vpn::SharedVpn> v) -> zv::async::Task<bool> {
          auto locked = co_await v->lock();
          co_return co_await locked->ipc->is_connected();
        }(rig.vpn));
  }));
  rig.run->handle().exit(0);
  EXPECT_EQ(rig.run->wait(), 0);
  EXPECT_EQ(exit_records(log),
            (std::vector<std::string>{kStart, kReleased, kDisconnected, done(0)}));
  // The state is read under the manager's lock, after the run has ended.
  auto state = zv::async::block_on(
      [](std::shared_ptr<vorlix::vpn::SharedVpn> v) -> zv::async::Task<vorlix::vpn::VpnState> {
        auto locked = co_await v->lock();
        co_return locked->state();
      }(rig.vpn));
  EXPECT_EQ(state, vorlix::vpn::VpnState::Disconnected);
}

// The production limits, once, against a service that never answers.
TEST(ExitCleanUp, RealLimitsAgainstASilentService) {
  zv::log::Capture log;
  // Default-constructed limits are the production ones, 2 s for the release and 8 s for the
  // disconnect.
  ExitRig rig(vorlix::app::ExitCleanupLimits{});
  rig.connect();
  rig.service.set_action("release-lease", Action::never());
  rig.service.set_action("disconnect", Action::never());
  // Started after connect(), so only the exit is measured.
  const auto start = std::chrono::steady_clock::now();
  rig.run->handle().exit(0);
  EXPECT_EQ(rig.run->wait(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(exit_records(log),
            (std::vector<std::string>{kStart, kReleaseTimedOut, kDisconnectTimedOut, done(0)}));
  // Both limits were waited out, and nothing waited for the 10 s reply time-out.
  EXPECT_GE(took, 10s - 100ms);
  // Had the release waited for the 10 s reply time-out instead of its own 2 s, the total would be
  // at least 10 + 8 = 18 s and fail here.
  EXPECT_LT(took, 10s + 8s);
}

}  // namespace
