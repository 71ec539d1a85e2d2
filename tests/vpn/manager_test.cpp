// Connect and its watchdog: what ends an attempt, and what the page sees when
// the watchdog fires.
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
