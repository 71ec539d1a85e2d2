// A core of its own per test, a scripted service per test on a socket in the
// test's own folder, and the core's manager talking to it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/flow.hpp"
#include "src/vpn/events.hpp"
#include "src/vpn/vpn.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/wait.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
using namespace vorlix::vpn;

using namespace std::chrono_literals;
using zv::async::block_on;
using zv::async::Task;
using zv::fake::Action;
using zv::fake::FakeService;
using zv::test::eventually;

class VpnTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp_.emplace();
    dir_ = tmp_->path().string();
    fake_ = std::make_unique<FakeService>(socket_path());
    core_ = std::make_unique<CorePeer>(
        CorePeerOptions{.pipe = client_options(), .vpn_durations = durations()});
    ipc_ = core().ipc;
    core().listen("flow:vpn");
    core().listen("vorlix:state-change");
    core().listen("network:telemetry");
    core().backend->sync();
    mark_ = core().backend->events().size();
  }

  void TearDown() override {
    // The pipe ends with the service; wait for the client to see it so no
    // reader outlives its test.
    fake_.reset();
    (void)eventually([&] { return !block_on(ipc_->is_connected()); });
    // Once the application and the test let go of the manager, what a
    // connect started ends by itself while the runtime still runs.
    ipc_.reset();
    core().ipc.reset();
    core().run.reset();
    core().vpn.reset();
    EXPECT_TRUE(eventually([&] {
      for (const auto& t : tasks_)
        if (!t.is_finished()) return false;
      return true;
    })) << "a connection task outlived its manager";
    tasks_.clear();
    tmp_.reset();
    core_.reset();
  }

  CorePeer& core() { return *core_; }

  virtual VpnDurations durations() {
    VpnDurations d;
    d.connect_watchdog = 60s;  // tests that want it to fire shorten it
    return d;
  }

  std::string socket_path() const { return dir_ + "/service.sock"; }
  virtual VpnIpcClient::Options client_options() const {
    VpnIpcClient::Options o;
    o.pipe.path = socket_path();
    o.pipe.expected_uid = ::getuid();
    o.durations.reply_timeout = 10s;
    return o;
  }

  // Opens the pipe and waits until the service has it.
  void open_pipe() {
    ASSERT_TRUE(block_on(ipc_->connect_pipe()).ok());
    ASSERT_TRUE(fake_->wait_for_connections(1));
  }

  // Runs `fn(VpnManager&)` under the manager's lock on the test thread.
  template <class F>
  auto with_vpn(F fn) {
    return block_on([](std::shared_ptr<SharedVpn> vpn,
                       F fn) -> Task<decltype(fn(std::declval<VpnManager&>()))> {
      auto locked = co_await vpn->lock();
      co_return fn(*locked);
    }(core().vpn, std::move(fn)));
  }

  // Payloads of `event` the page received since this test began.
  std::vector<std::string> since(const std::string& event) {
    core().backend->sync();
    auto all = core().backend->events();
    std::vector<std::string> out;
    for (std::size_t i = mark_; i < all.size(); ++i) {
      if (all[i].event == event) out.push_back(all[i].payload);
    }
    return out;
  }
  std::vector<std::string> flow_events() { return since("flow:vpn"); }
  std::vector<std::string> screens() { return since("vorlix:state-change"); }

  // Drives the flow to a state by legal steps (from disconnected).
  void flow_to_connected() {
    auto& f = *core().flow;
    f.transition_vpn(vpn_flow::Connecting{ConnectStep::Resolving});
    f.transition_vpn(vpn_flow::Connected{1, "s", "10.8.0.2", std::nullopt});
  }
  void rebase() {
    core().backend->sync();
    mark_ = core().backend->events().size();
  }

  // Connects the manager as the connect command does and starts the event
  // consumer and the pipe-loss handler on the queues it made, on the core's
  // runtime; the handles only watch them end.
  zv::Status start_connection() {
    return block_on([](std::shared_ptr<SharedVpn> vpn, zv::shell::AppHandle app, CorePeer* core,
                       std::vector<zv::async::TaskHandle>* tasks) -> Task<zv::Status> {
      auto locked = co_await vpn->lock();
      zv::Status st = co_await connect_tunnel(locked, "", vpn);
      if (!st) co_return st;
      std::shared_ptr<VpnIpcClient> ipc = locked->ipc;
      co_await ipc->ensure_event_channel();
      auto events = co_await ipc->take_event_receiver();
      auto [tx, rx] = zv::async::channel<PipeDrop>();
      co_await ipc->set_pipe_drop_sender(std::move(tx));
      auto& c = *core;
      const zv::async::Executor ex = c.runtime.executor();
      tasks->push_back(zv::async::spawn_abortable(
          ex, event_consumer_task(app, std::move(*events), vpn, c.auth, c.wan_ip, c.telemetry)));
      tasks->push_back(zv::async::spawn_abortable(ex, pipe_drop_handler(app, std::move(rx), vpn)));
      co_return st;
    }(core().vpn, app(), &core(), &tasks_));
  }
  // For tables whose cases each need a fresh service and manager.
  void fresh() {
    TearDown();
    SetUp();
  }
  zv::shell::AppHandle app() { return core().run->handle(); }

  void set_user() {
    block_on([](std::shared_ptr<SharedAuth> auth) -> Task<void> {
      auto locked = co_await auth->lock();
      UserInfo user;
      user.email = "anna@example.com";
      user.groups = {"vpn-access"};
      user.webapps = {"https://wiki.example.com"};
      locked->user = user;
    }(core().auth));
  }
  VpnState state() {
    return with_vpn([](VpnManager& vpn) { return vpn.state(); });
  }
  bool wait_flow(const std::string& needle) {
    return eventually([&] {
      for (auto& p : flow_events())
        if (p.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  bool wait_screens(std::size_t n) {
    return eventually([&] { return screens().size() >= n; });
  }

  zv::Status run_disconnect_vpn() {
    return block_on([](std::shared_ptr<SharedVpn> vpn) -> Task<zv::Status> {
      auto locked = co_await vpn->lock();
      co_return co_await disconnect_vpn(locked);
    }(core().vpn));
  }

  std::unique_ptr<CorePeer> core_;
  std::optional<zv::test::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<FakeService> fake_;
  std::shared_ptr<VpnIpcClient> ipc_;
  std::size_t mark_ = 0;
  std::vector<zv::async::TaskHandle> tasks_;
};

}  // namespace vorlix::testing
