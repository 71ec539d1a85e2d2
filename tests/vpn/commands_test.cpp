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
      // Puts the manager straight into the state without a real connect sequence; the flow is
      // brought to the same point separately below.
      move_vpn(vpn, VpnState::Connected, {});
      vpn.vpn_ip = "10.8.0.2";
      return 0;
    });
    flow_to_connected();
    rebase();
  }
  void set_probe(PingResult result, std::shared_ptr<std::atomic<int>> calls = nullptr) {
    with_vpn([result, calls](VpnManager& vpn) {
      // The lambda holds its own copy of the shared counter, so the counter lives as long as the
      // manager keeps this probe. A null counter means that calls are not counted.
      vpn.probe = [result, calls](const std::string&) {
        if (calls) ++*calls;
        return result;
      };
      return 0;
    });
  }
  CallReply call(const char* command) { return core().backend->call(command); }
};

TEST_F(Commands, DisconnectRepliesNullOrTheRefusalsText) {
  // The sequence itself: disconnect_test.cpp.
  connected();
  // A pushed action serves one request: the first disconnect is refused and the second gets the
  // service's normal answer.
  fake_->push_action("disconnect", Action::refuse("busy"));
  EXPECT_EQ(call("vpn_disconnect"), (CallReply{false, "busy"}));
  EXPECT_EQ(call("vpn_disconnect"), (CallReply{true, "null"}));
  EXPECT_EQ(state(), VpnState::Disconnected);
}

// Unlike disconnect, this command hides failures: a refusal or unusable data still gives a
// successful reply, with null as its value.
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
  // One counter missing, one negative, one fractional: a single bad value makes the whole answer
  // null, and no partial set of counters reaches the page.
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
      move_vpn(vpn, s, {});
      return 0;
    });
    EXPECT_EQ(call("get_stats"), (CallReply{true, "null"}));
    EXPECT_EQ(call("get_ping"), (CallReply{true, "null"}));
  }
  // Together with the check below, this shows that the null came from the manager's state and not
  // from an answer of the service.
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
    // How often the probe must run. With an empty gw4 it is 0 although the probe would answer with
    // 12 ms, so the null comes from the missing address.
    int probes;
  };
  const std::vector<Case> cases = {
      {"empty gw4", "", {true, 12}, 0},
      {"unanswered", "10.8.0.1", {false, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared between the cases, so it starts again from 0 for the comparison below.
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
  // The host name stands in the last place of the data, where the cases above put gw4, so it is
  // what the probe is given.
  fake_->push_action(
      "get-connection-info",
      Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", "vpn.example"}}}));
  EXPECT_EQ(call("get_ping"), (CallReply{true, "null"}));
}

}  // namespace
}  // namespace vorlix::testing
