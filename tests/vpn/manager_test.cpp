// Connect and its watchdog: what ends an attempt, and what the page sees when
// the watchdog fires.
#include "src/vpn/lease.hpp"
#include "tests/vpn/vpn_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::vpn;
namespace {

class Manager : public VpnTest {
 protected:
  zv::async::TaskHandle watchdog() {
    return with_vpn([](VpnManager& vpn) {
      return vpn.connect_watchdog_handle.value_or(zv::async::TaskHandle{});
    });
  }
  void set_watchdog(zv::async::Duration d) {
    with_vpn([d](VpnManager& vpn) {
      vpn.durations.connect_watchdog = d;
      return 0;
    });
  }
};

TEST_F(Manager, AConnectIsRefusedWhileAnAttemptOrTunnelIsUnderWay) {
  for (VpnState s : {VpnState::Connecting, VpnState::Finalizing, VpnState::Connected}) {
    with_vpn([s](VpnManager& vpn) {
      move_vpn(vpn, s, {});
      vpn.mark_disconnect_requested();
      return 0;
    });
    zv::Status st = start_connection();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Already " + std::string(vpn_state_name(s)));
    EXPECT_FALSE(with_vpn([](VpnManager& vpn) { return vpn.disconnect_requested(); }));
  }
  EXPECT_EQ(fake_->connections(), 0u);
}

TEST_F(Manager, WithoutTheServiceTheConnectSaysSo) {
  fake_.reset();
  zv::Status st = start_connection();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "VPN Service nicht erreichbar: Cannot connect to VPN service pipe: No such file or "
            "directory (os error 2)");
  EXPECT_EQ(st.code(), zv::Code::Connect);
  EXPECT_EQ(state(), VpnState::Disconnected);
  EXPECT_TRUE(flow_events().empty());
}

TEST_F(Manager, ARefusedConnectEndsTheAttemptWithTheServicesText) {
  for (auto [action, text] : std::vector<std::pair<Action, std::string>>{
           {Action::refuse("no profile"), "no profile"},
           {Action::ok({{"ok", false}}), "Connect failed"}}) {
    SCOPED_TRACE(text);
    fake_->push_action("connect", action);
    rebase();
    zv::log::Capture log;
    zv::Status st = start_connection();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), text);
    EXPECT_EQ(st.code(), Refused);  // the service's answer, not a lost pipe
    EXPECT_TRUE(log.contains("[vpn] Connect failed: " + text));
    EXPECT_EQ(state(), VpnState::Error);
    EXPECT_EQ(flow_events(),
              (std::vector<std::string>{R"({"state":"connecting","step":"resolving"})",
                                        R"({"state":"error","message":")" + text + R"("})",
                                        R"({"state":"disconnected"})"}));
    EXPECT_FALSE(watchdog());
  }
}

TEST_F(Manager, AFiredWatchdogEndsTheAttemptSoTheNextConnectIsAccepted) {
  // The service stays silent, also after the disconnect (an event of the
  // ended attempt still queued could otherwise reach the next one).
  fake_->set_action("connect", Action::ok());
  fake_->set_action("disconnect", Action::ok());
  set_watchdog(100ms);
  zv::log::Capture log;
  ASSERT_TRUE(start_connection().ok());
  ASSERT_TRUE(wait_flow(R"({"state":"disconnected"})"));

  EXPECT_EQ(log.messages(zv::log::Level::Error),
            (std::vector<std::string>{"[vpn] Connect timeout after 60s"}));
  EXPECT_EQ(flow_events(), (std::vector<std::string>{
                               R"({"state":"connecting","step":"resolving"})",
                               R"({"state":"error","message":"Verbindungs-Timeout nach 60s"})",
                               R"({"state":"disconnected"})"}));
  EXPECT_EQ(screens(), (std::vector<std::string>{
                           R"({"screen":"preflight","error":"Verbindungs-Timeout nach 60s"})"}));
  EXPECT_EQ(fake_->lines_of("disconnect").size(), 1u);
  EXPECT_EQ(state(), VpnState::Disconnected);
  // The service's late answer to the ended attempt changes nothing.
  EXPECT_TRUE(with_vpn([](VpnManager& vpn) { return vpn.disconnect_requested(); }));

  set_watchdog(60s);
  EXPECT_TRUE(start_connection().ok());
  EXPECT_EQ(state(), VpnState::Connecting);
}

// The service is busy with the connect past the client's reply time-out:
// it brings the tunnel up all the same, and its answer comes late.
class ReplyTimeout : public Manager {
 protected:
  static constexpr auto kReplyTimeout = 300ms;
  static constexpr auto kHold = 700ms;
  VpnIpcClient::Options client_options() const override {
    VpnIpcClient::Options o = Manager::client_options();
    o.durations.reply_timeout = kReplyTimeout;
    return o;
  }
  // What the service says of the tunnel now.
  std::string service_state() {
    auto reported = block_on(ipc_->get_status());
    return reported ? *reported : "(" + reported.error() + ")";
  }
};

TEST_F(ReplyTimeout, AConnectWithoutAnswerIsEndedAndLeavesNothingForTheNext) {
  for (bool events_too : {true, false}) {
    SCOPED_TRACE(events_too ? "events held with the reply" : "events at once, the reply held");
    fresh();
    fake_->hold_reply("connect", kHold, events_too);
    zv::log::Capture log;
    zv::Status st = start_connection();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Service reply timeout");
    EXPECT_EQ(st.code(), zv::Code::Timeout);

    // The tunnel the service brought up was asked down before the flow
    // said disconnected, and the service agrees it is down.
    EXPECT_EQ(fake_->lines_of("disconnect").size(), 1u);
    EXPECT_EQ(flow_events(),
              (std::vector<std::string>{R"({"state":"connecting","step":"resolving"})",
                                        R"({"state":"error","message":"Service reply timeout"})",
                                        R"({"state":"disconnected"})"}));
    EXPECT_EQ(state(), VpnState::Disconnected);
    EXPECT_FALSE(watchdog());
    EXPECT_EQ(service_state(), "disconnected");

    // The late answer and what came with it reach the client (a request
    // answered after them has passed them on the pipe) before the next
    // connect, which must see none of them.
    ASSERT_TRUE(fake_->wait_for_late_answers(1));
    EXPECT_EQ(service_state(), "disconnected");
    fake_->set_action("connect", Action::ok());  // this attempt stays at connecting
    rebase();
    ASSERT_TRUE(start_connection().ok());
    fake_->send_event({{"event", "log"}, {"text", "after the old attempt"}});
    ASSERT_TRUE(eventually([&] { return log.contains("[vpn:openvpn3] after the old attempt"); }));
    EXPECT_EQ(state(), VpnState::Connecting);
    EXPECT_EQ(flow_events(),
              (std::vector<std::string>{R"({"state":"connecting","step":"resolving"})"}));
    EXPECT_FALSE(log.contains("illegal vpn transition"));
  }
}

TEST_F(ReplyTimeout, WithoutTheServicesAgreementTheFlowStaysAtTheError) {
  fake_->hold_reply("connect", kHold, false);
  fake_->push_action("disconnect", Action::refuse("busy"));
  zv::log::Capture log;
  ASSERT_FALSE(start_connection().ok());
  EXPECT_TRUE(log.contains("[vpn] Service disconnect refused: busy"));
  // The tunnel may be up: nothing says disconnected.
  EXPECT_EQ(flow_events(),
            (std::vector<std::string>{R"({"state":"connecting","step":"resolving"})",
                                      R"({"state":"error","message":"Service reply timeout"})"}));
  EXPECT_EQ(state(), VpnState::Error);

  // A new attempt leaves the error the only way the flow allows.
  ASSERT_TRUE(fake_->wait_for_late_answers(1));
  fake_->set_action("connect", Action::ok());
  rebase();
  ASSERT_TRUE(start_connection().ok());
  EXPECT_EQ(flow_events(),
            (std::vector<std::string>{R"({"state":"disconnected"})",
                                      R"({"state":"connecting","step":"resolving"})"}));
  EXPECT_FALSE(log.contains("illegal vpn transition"));
}

// The service took the first hello but its answer came too late: asked
// again, the lease the client holds and beats for is the service's latest.
TEST_F(ReplyTimeout, AHelloWithoutAnswerIsSentOnceMore) {
  fake_->hold_reply("hello", kHold, false);
  open_pipe();
  zv::log::Capture log;
  block_on(take_service_lease(core().vpn));
  EXPECT_EQ(fake_->lines_of("hello").size(), 2u);
  EXPECT_TRUE(log.contains("[vpn] hello reply timed out — asking once more"));
  EXPECT_EQ(block_on(ipc_->current_lease_id()), std::optional<std::string>("lease-2"));
  EXPECT_TRUE(block_on(ipc_->heartbeat_alive()));
  // The late answer to the first changes nothing.
  ASSERT_TRUE(fake_->wait_for_late_answers(1));
  EXPECT_EQ(service_state(), "disconnected");
  EXPECT_EQ(block_on(ipc_->current_lease_id()), std::optional<std::string>("lease-2"));
}

TEST_F(Manager, TheWatchdogEndsWithTheAttempt) {
  // A long watchdog: its task can only finish by being aborted.
  struct Case {
    const char* name;
    std::function<void(Manager&)> end;
  };
  auto event = [](const char* s) {
    return [s](Manager& t) { t.fake_->send_event({{"event", "state"}, {"state", s}}); };
  };
  const std::vector<Case> cases = {
      {"finalizing", event("connected")},
      {"tunnel-ready", event("tunnel-ready")},
      {"error", event("error")},
      {"disconnected", event("disconnected")},
      {"pipe loss", [](Manager& t) { t.fake_->close_connection(); }},
      {"disconnect", [](Manager& t) { ASSERT_TRUE(t.run_disconnect_vpn().ok()); }},
      {"next connect",
       [](Manager& t) {
         t.with_vpn([](VpnManager& vpn) {
           move_vpn(vpn, VpnState::AuthPending, {});
           return 0;
         });
         ASSERT_TRUE(t.start_connection().ok());
       }},
      {"refused connect",
       [](Manager& t) {
         t.with_vpn([](VpnManager& vpn) {
           move_vpn(vpn, VpnState::Reconnecting, {});
           return 0;
         });
         t.fake_->push_action("connect", Action::refuse("no"));
         ASSERT_FALSE(t.start_connection().ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake_->set_action("connect", Action::ok());
    zv::log::Capture log;
    ASSERT_TRUE(start_connection().ok());
    zv::async::TaskHandle first = watchdog();
    ASSERT_TRUE(first);
    c.end(*this);
    EXPECT_TRUE(eventually([&] { return first.is_finished(); }));
    EXPECT_FALSE(log.contains("Connect timeout"));
  }
}

}  // namespace
}  // namespace vorlix::testing
