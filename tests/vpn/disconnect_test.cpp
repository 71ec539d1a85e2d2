// disconnect_vpn against the scripted service: what the callers (the page's
// disconnect, sign-out, exit) rely on.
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
      vpn.state = VpnState::Connected;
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
      return Snapshot{vpn.state, vpn.vpn_ip, vpn.disconnect_requested,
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

}  // namespace
}  // namespace vorlix::testing
