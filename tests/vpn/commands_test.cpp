// The page's disconnect, statistics and latency commands through the real
// dispatcher.
#include "tests/vpn/vpn_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::vpn;
namespace {

using zv::shell::CallReply;

class Commands : public VpnTest {
 public:
  // A connected manager on an open pipe, the flow connected.
  void connected() {
    open_pipe();
    with_vpn([](VpnManager& vpn) {
      vpn.state = VpnState::Connected;
      vpn.vpn_ip = "10.8.0.2";
      return 0;
    });
    flow_to_connected();
    rebase();
  }
  void set_probe(PingResult result, std::shared_ptr<std::atomic<int>> calls = nullptr) {
    with_vpn([result, calls](VpnManager& vpn) {
      vpn.probe = [result, calls](const std::string&) {
        if (calls) ++*calls;
        return result;
      };
      vpn.durations.disconnect_wait = 300ms;
      vpn.durations.disconnect_poll = 20ms;
      return 0;
    });
  }
  CallReply call(const char* command) { return core().backend->call(command); }
};

TEST_F(Commands, DisconnectWhenAlreadyDisconnectedStillWaitsForTheServiceAndShowsPreflight) {
  open_pipe();
  EXPECT_EQ(call("vpn_disconnect"), (CallReply{true, "null"}));
  EXPECT_EQ(fake_->lines_of("get-status").size(), 1u);
  EXPECT_TRUE(fake_->lines_of("disconnect").empty());
  EXPECT_EQ(screens(),
            (std::vector<std::string>{R"({"screen":"disconnecting"})",
                                      R"({"screen":"preflight","apps":[],"error":null})"}));
  EXPECT_TRUE(flow_events().empty());
}

TEST_F(Commands, DisconnectWithoutAPipeEndsLocally) {
  with_vpn([](VpnManager& vpn) {
    vpn.state = VpnState::Connected;
    return 0;
  });
  flow_to_connected();
  rebase();
  EXPECT_EQ(call("vpn_disconnect"), (CallReply{true, "null"}));
  EXPECT_EQ(fake_->connections(), 0u);
  EXPECT_EQ(flow_events(), (std::vector<std::string>{R"({"state":"disconnecting"})",
                                                     R"({"state":"disconnected"})"}));
  EXPECT_EQ(state(), VpnState::Disconnected);
}

TEST_F(Commands, ARefusedDisconnectLeavesTheDashboardInControl) {
  fake_->set_action("connect", Action::ok());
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

    EXPECT_EQ(call("vpn_disconnect"), (CallReply{false, text}));
    EXPECT_TRUE(log.contains("[vpn] Disconnect failed: " + text));
    EXPECT_EQ(screens(), (std::vector<std::string>{
                             R"({"screen":"disconnecting"})",
                             R"({"screen":"dashboard","error":"VPN trennen fehlgeschlagen: )" +
                                 text + R"("})"}));
    EXPECT_EQ(flow_events(),
              (std::vector<std::string>{R"({"state":"disconnecting"})",
                                        R"({"state":"error","message":")" + text + R"("})"}));
    // The service's events count again.
    fake_->send_event({{"event", "state"}, {"state", "disconnected"}});
    EXPECT_TRUE(eventually([&] { return state() == VpnState::Disconnected; }));
  }
}

TEST_F(Commands, TheWaitAfterAnAcceptedDisconnectEndsByTheServicesState) {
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
    set_probe({});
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
    EXPECT_EQ(call("vpn_disconnect"), (CallReply{true, "null"}));
    EXPECT_EQ(log.contains("[vpn] Disconnect wait timeout after 5s — service still in state "
                           "'connected'"),
              c.warning);
    EXPECT_EQ(screens().back(), R"({"screen":"preflight","apps":[],"error":null})");
    EXPECT_FALSE(with_vpn([](VpnManager& vpn) { return vpn.disconnect_requested; }));
  }
}

TEST_F(Commands, DisconnectFromAFlowAtErrorSkipsDisconnecting) {
  connected();
  core().flow->transition_vpn(vpn_flow::Error{"x"});
  rebase();
  zv::log::Capture log;
  EXPECT_EQ(call("vpn_disconnect"), (CallReply{true, "null"}));
  EXPECT_TRUE(log.contains("[flow] illegal vpn transition"));
  EXPECT_EQ(flow_events(), (std::vector<std::string>{R"({"state":"disconnected"})"}));
}

TEST_F(Commands, StatisticsPassTheCountersOnOrAnswerNull) {
  connected();
  // Keys in the service's own order.
  fake_->push_action(
      "get-stats",
      Action::raw(
          {R"({"id":"{id}","reply":"get-stats","ok":true,"data":{"packetsOut":4,"bytesOut":2,"lastPacketReceived":5,"packetsIn":3,"bytesIn":1}})"
           "\n"}));
  EXPECT_EQ(
      call("get_stats"),
      (CallReply{
          true,
          R"({"bytesIn":1,"bytesOut":2,"lastPacketReceived":5,"packetsIn":3,"packetsOut":4})"}));
  const std::vector<nlohmann::json> bad = {
      {{"bytesIn", 1}, {"bytesOut", 2}, {"packetsIn", 3}, {"packetsOut", 4}},
      {{"bytesIn", -1},
       {"bytesOut", 2},
       {"packetsIn", 3},
       {"packetsOut", 4},
       {"lastPacketReceived", 5}},
      {{"bytesIn", 1.5},
       {"bytesOut", 2},
       {"packetsIn", 3},
       {"packetsOut", 4},
       {"lastPacketReceived", 5}},
  };
  for (const auto& data : bad) {
    fake_->push_action("get-stats", Action::ok({{"data", data}}));
    EXPECT_EQ(call("get_stats"), (CallReply{true, "null"})) << data.dump();
  }
  fake_->push_action("get-stats", Action::refuse("no tunnel"));
  EXPECT_EQ(call("get_stats"), (CallReply{true, "null"}));

  // Not connected: nothing is asked.
  const std::size_t asked = fake_->lines_of("get-stats").size();
  for (VpnState s : {VpnState::Finalizing, VpnState::Connecting, VpnState::Disconnected}) {
    with_vpn([s](VpnManager& vpn) {
      vpn.state = s;
      return 0;
    });
    EXPECT_EQ(call("get_stats"), (CallReply{true, "null"}));
    EXPECT_EQ(call("get_ping"), (CallReply{true, "null"}));
  }
  EXPECT_EQ(fake_->lines_of("get-stats").size(), asked);
  EXPECT_TRUE(fake_->lines_of("get-connection-info").empty());
}

TEST_F(Commands, LatencyIsOneProbeOfTheNextHopOrNull) {
  connected();
  auto calls = std::make_shared<std::atomic<int>>(0);
  set_probe({true, 12}, calls);
  EXPECT_EQ(call("get_ping"), (CallReply{true, R"({"latencyMs":12})"}));
  EXPECT_EQ(calls->load(), 1);

  struct Case {
    const char* name;
    std::string gw4;
    PingResult probe;
    int probes;
  };
  const std::vector<Case> cases = {
      {"empty gw4", "", {true, 12}, 0},
      {"unanswered", "10.8.0.1", {false, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls->store(0);
    set_probe(c.probe, calls);
    fake_->push_action(
        "get-connection-info",
        Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", c.gw4}}}));
    EXPECT_EQ(call("get_ping"), (CallReply{true, "null"}));
    EXPECT_EQ(calls->load(), c.probes);
  }
  // The real probe refuses a host name without sending.
  with_vpn([](VpnManager& vpn) {
    vpn.probe = &icmp_ping;
    return 0;
  });
  fake_->push_action(
      "get-connection-info",
      Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", "vpn.example"}}}));
  EXPECT_EQ(call("get_ping"), (CallReply{true, "null"}));
}

}  // namespace
}  // namespace vorlix::testing
