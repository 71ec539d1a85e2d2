// disconnect_vpn against the scripted service: what the callers (the page's
// disconnect, sign-out, exit) rely on; and the page's disconnect sequence
// around it (screens, the wait for the service).
#include "src/vpn/disconnect.hpp"

#include "tests/vpn/vpn_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::vpn;
namespace {

class Disconnect : public VpnTest {
 protected:
  // A connected manager with a running telemetry task, the flow connected.
  zv::async::OneShotReceiver<std::monostate> connected_with_telemetry() {
    auto [tx, rx] = zv::async::oneshot<std::monostate>();
    with_vpn([tx = std::make_shared<decltype(tx)>(std::move(tx))](VpnManager& vpn) mutable {
      move_vpn(vpn, VpnState::Connected, {});
      vpn.vpn_ip = "10.8.0.2";
      vpn.telemetry_stop = std::move(*tx);
      return 0;
    });
    flow_to_connected();
    rebase();
    return std::move(rx);
  }
  struct Snapshot {
    VpnState state;
    std::optional<std::string> vpn_ip;
    bool disconnect_requested;
    bool telemetry_stop;
  };
  Snapshot snapshot() {
    return with_vpn([](VpnManager& vpn) {
      return Snapshot{vpn.state(), vpn.vpn_ip, vpn.disconnect_requested(),
                      vpn.telemetry_stop.has_value()};
    });
  }
};

TEST_F(Disconnect, AlreadyDisconnectedSucceedsWithoutAnyEffect) {
  open_pipe();
  EXPECT_TRUE(run_disconnect_vpn().ok());
  EXPECT_TRUE(flow_events().empty());
  EXPECT_TRUE(fake_->lines_of("disconnect").empty());
  EXPECT_FALSE(snapshot().disconnect_requested);
}

TEST_F(Disconnect, AcceptedOrNoPipeEndsDisconnectedWithTelemetryStopped) {
  for (bool pipe_open : {true, false}) {
    SCOPED_TRACE(pipe_open ? "service accepts" : "no pipe");
    if (pipe_open && !block_on(ipc_->is_connected())) open_pipe();
    auto stop = connected_with_telemetry();
    const std::size_t requests = fake_->lines_of("disconnect").size();

    EXPECT_TRUE(run_disconnect_vpn().ok());
    EXPECT_EQ(flow_events(), (std::vector<std::string>{R"({"state":"disconnecting"})",
                                                       R"({"state":"disconnected"})"}));
    Snapshot s = snapshot();
    EXPECT_EQ(s.state, VpnState::Disconnected);
    EXPECT_EQ(s.vpn_ip, std::nullopt);
    EXPECT_TRUE(s.disconnect_requested);  // until the caller's wait is over
    EXPECT_FALSE(s.telemetry_stop);
    std::monostate got;
    EXPECT_EQ(stop.try_recv(got), zv::async::OneShotReceiver<std::monostate>::Poll::ready);
    EXPECT_EQ(fake_->lines_of("disconnect").size(), requests + (pipe_open ? 1 : 0));
    if (pipe_open) {
      // Next round without a pipe.
      fake_->close_connection();
      ASSERT_TRUE(eventually([&] { return !block_on(ipc_->is_connected()); }));
    }
  }
}

TEST_F(Disconnect, ARefusalKeepsTheTunnelAndLetsServiceEventsCountAgain) {
  struct Case {
    Action refusal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Action::refuse("busy"), "busy"},
      {Action::ok({{"ok", false}}), "Disconnect refused"},
  };
  open_pipe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake_->push_action("disconnect", c.refusal);
    auto stop = connected_with_telemetry();
    zv::log::Capture log;

    zv::Status status = run_disconnect_vpn();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.text);
    EXPECT_EQ(status.code(), Refused);
    EXPECT_TRUE(log.contains("[vpn] Service disconnect refused: " + c.text));
    EXPECT_EQ(flow_events(),
              (std::vector<std::string>{R"({"state":"disconnecting"})",
                                        R"({"state":"error","message":")" + c.text + R"("})"}));
    Snapshot s = snapshot();
    EXPECT_EQ(s.state, VpnState::Connected);
    EXPECT_EQ(s.vpn_ip, "10.8.0.2");
    EXPECT_FALSE(s.disconnect_requested);
    EXPECT_FALSE(s.telemetry_stop);  // stopped all the same

    // Back to a connected flow for the next case.
    core().flow->transition_vpn(vpn_flow::Disconnected{});
  }
}

class PageDisconnect : public VpnTest {
 protected:
  VpnDurations durations() override {
    VpnDurations d = VpnTest::durations();
    d.disconnect_wait = 300ms;
    d.disconnect_poll = 20ms;
    return d;
  }
  // A connected manager on an open pipe, the flow connected.
  void connected() {
    open_pipe();
    with_vpn([](VpnManager& vpn) {
      move_vpn(vpn, VpnState::Connected, {});
      vpn.vpn_ip = "10.8.0.2";
      return 0;
    });
    flow_to_connected();
    rebase();
  }
  zv::Status run() { return block_on(disconnect_and_wait(app(), core().vpn)); }
};

TEST_F(PageDisconnect, WhenAlreadyDisconnectedItStillWaitsForTheServiceAndShowsPreflight) {
  open_pipe();
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(fake_->lines_of("get-status").size(), 1u);
  EXPECT_TRUE(fake_->lines_of("disconnect").empty());
  EXPECT_EQ(screens(),
            (std::vector<std::string>{R"({"screen":"disconnecting"})",
                                      R"({"screen":"preflight","apps":[],"error":null})"}));
  EXPECT_TRUE(flow_events().empty());
}

TEST_F(PageDisconnect, WithoutAPipeItEndsLocally) {
  with_vpn([](VpnManager& vpn) {
    move_vpn(vpn, VpnState::Connected, {});
    return 0;
  });
  flow_to_connected();
  rebase();
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(fake_->connections(), 0u);
  EXPECT_EQ(flow_events(), (std::vector<std::string>{R"({"state":"disconnecting"})",
                                                     R"({"state":"disconnected"})"}));
  EXPECT_EQ(state(), VpnState::Disconnected);
}

TEST_F(PageDisconnect, ARefusalLeavesTheDashboardInControl) {
  for (auto [refusal, text] : std::vector<std::pair<Action, std::string>>{
           {Action::refuse("busy"), "busy"}, {Action::ok({{"ok", false}}), "Disconnect refused"}}) {
    SCOPED_TRACE(text);
    fresh();
    fake_->set_action("connect", Action::ok());
    ASSERT_TRUE(start_connection().ok());
    fake_->send_event({{"event", "state"}, {"state", "tunnel-ready"}});
    ASSERT_TRUE(wait_flow(R"("state":"connected")"));
    ASSERT_TRUE(wait_screens(1));
    rebase();
    fake_->push_action("disconnect", refusal);
    zv::log::Capture log;

    zv::Status status = run();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), text);
    EXPECT_TRUE(log.contains("[vpn] Disconnect failed: " + text));
    EXPECT_EQ(screens(), (std::vector<std::string>{
                             R"({"screen":"disconnecting"})",
                             R"({"screen":"dashboard","error":"VPN trennen fehlgeschlagen: )" +
                                 text + R"("})"}));
    EXPECT_EQ(flow_events(),
              (std::vector<std::string>{R"({"state":"disconnecting"})",
                                        R"({"state":"error","message":")" + text + R"("})"}));
    EXPECT_TRUE(fake_->lines_of("get-status").empty()) << "a refusal is not waited on";
    // The service's events count again.
    fake_->send_event({{"event", "state"}, {"state", "disconnected"}});
    EXPECT_TRUE(eventually([&] { return state() == VpnState::Disconnected; }));
  }
}

TEST_F(PageDisconnect, TheWaitAfterAnAcceptedDisconnectEndsByTheServicesState) {
  struct Case {
    const char* name;
    std::vector<Action> statuses;  // get-status answers in order, the last one repeated
    bool warning;
  };
  const std::vector<Case> cases = {
      {"stays connected", {Action::ok({{"state", "connected"}})}, true},
      {"empty state", {Action::ok({{"state", ""}})}, false},
      {"pipe closes", {Action::ok({{"state", "connected"}}), Action::close()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    connected();
    for (std::size_t i = 0; i + 1 < c.statuses.size(); ++i)
      fake_->push_action("get-status", c.statuses[i]);
    fake_->set_action("get-status", c.statuses.back());
    if (!c.warning) {
      with_vpn([](VpnManager& vpn) {
        vpn.durations.disconnect_wait = 60s;  // only the service can end it
        return 0;
      });
    }
    zv::log::Capture log;
    EXPECT_TRUE(run().ok());
    EXPECT_EQ(log.contains("[vpn] Disconnect wait timeout after 5s — service still in state "
                           "'connected'"),
              c.warning);
    EXPECT_EQ(screens().back(), R"({"screen":"preflight","apps":[],"error":null})");
    // The wait is over: the disconnect is no longer under way, and the
    // service's late report of it is dropped all the same.
    EXPECT_FALSE(with_vpn([](VpnManager& vpn) { return vpn.disconnect_requested(); }));
    EXPECT_TRUE(with_vpn([](VpnManager& vpn) { return vpn.attempt_ended(); }));
  }
}

TEST_F(PageDisconnect, FromAFlowAtErrorItSkipsDisconnecting) {
  connected();
  core().flow->transition_vpn(vpn_flow::Error{"x"});
  rebase();
  zv::log::Capture log;
  EXPECT_TRUE(run().ok());
  EXPECT_TRUE(log.contains("[flow] illegal vpn transition"));
  EXPECT_EQ(flow_events(), (std::vector<std::string>{R"({"state":"disconnected"})"}));
}

}  // namespace
}  // namespace vorlix::testing
