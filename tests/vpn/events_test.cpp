// From the service's events to the manager, flow:vpn and the screen, with the
// event consumer and the pipe-loss handler running as after a real connect.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "src/state/deployment.hpp"
#include "tests/vpn/vpn_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::vpn;
namespace {

using nlohmann::json;

// Whole seconds of the wall clock, cut off and not rounded. A caller that brackets a time stamp
// with two readings has to compare inclusively, since both readings and the stamp can fall in the
// same second.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The service's word connected stands for Finalizing here; only tunnel-ready gives Connected.
// Case, the hyphen and surrounding blanks all count, so a near miss such as tunnel_ready gives
// nullopt instead of a guess, and so does the empty text.
TEST(ServiceState, TextsAreComparedWholeAndByteForByte) {
  const std::vector<std::pair<std::string, std::optional<VpnState>>> cases = {
      {"disconnected", VpnState::Disconnected},
      {"connecting", VpnState::Connecting},
      {"auth_pending", VpnState::AuthPending},
      {"connected", VpnState::Finalizing},
      {"finalizing", VpnState::Finalizing},
      {"tunnel-ready", VpnState::Connected},
      {"reconnecting", VpnState::Reconnecting},
      {"error", VpnState::Error},
      {"Connected", std::nullopt},
      {"tunnel_ready", std::nullopt},
      {" connected", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // The quotes in the failure message make a leading blank or an empty text visible.
    EXPECT_EQ(parse_service_state(text), expected) << '"' << text << '"';
  }
}

class Events : public VpnTest {
 protected:
  // A probe double, so the follow-up's sample does not depend on ICMP here.
  void SetUp() override {
    VpnTest::SetUp();
    // Lambdas given to with_vpn hand their result back to the caller; those with nothing to report
    // return a dummy 0.
    with_vpn([](VpnManager& vpn) {
      vpn.probe = [](const std::string&) { return PingResult{true, 7}; };
      return 0;
    });
  }
  // The connect is accepted but no state events follow it, so the manager stays at connecting
  // until the test sends an event itself.
  void quiet_connect() { fake_->set_action("connect", Action::ok()); }

  // Closes the consumer's queue and waits until it has handled everything
  // that was queued before.
  void drain_consumer() {
    block_on(ipc_->ensure_event_channel());
    // Relies on the consumer being the first entry in tasks_. Starting further tasks ahead of it
    // in the fixture would make this wait for the wrong one.
    ASSERT_TRUE(eventually([&] { return tasks_.front().is_finished(); }));
  }
  // Compares whole strings, so a payload has to match to the byte, key order included.
  static bool contains(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
  }
};

// The payload for a pipe lost during a connection. It carries an empty apps list; the one sent
// when the manager was already at error has no apps key.
constexpr const char* kPipeLostScreen =
    R"({"screen":"preflight","apps":[],"error":"VPN-Dienst nicht erreichbar — Verbindung wurde getrennt."})";

// Runs the connect with the fake service's own events up to tunnel-ready. The cases vary who is
// signed in, which decides the screen, and what the connection info says, which decides the
// gateway.
TEST_F(Events, ConnectToTunnelReadyShowsTheDashboardWithTheConnectionDetails) {
  struct Case {
    const char* name;
    bool user;
    std::optional<Action> connection_info;  // nullopt: the service's default (gw4 127.0.0.1)
    // What the connected event must carry as gateway; nullopt stands for a JSON null, not for a
    // missing key.
    std::optional<std::string> gateway;
  };
  const std::vector<Case> cases = {
      {"signed in", true, std::nullopt, "127.0.0.1"},
      {"no user", false, std::nullopt, "127.0.0.1"},
      {"empty gw4", true,
       Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", ""}}}), std::nullopt},
      {"info too late", true, Action::never(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    with_vpn([](VpnManager& vpn) {
      // Short, because in the last case the service never answers the request for the connection
      // info. The connected event must still come, just without a gateway.
      vpn.durations.connection_info_limit = 300ms;
      return 0;
    });
    if (c.user) set_user();
    if (c.connection_info) fake_->set_action("get-connection-info", *c.connection_info);
    // Read before the connect starts and again after the connected event was seen, so since must
    // lie between the two.
    const std::int64_t before = now_seconds();

    ASSERT_TRUE(start_connection().ok());
    ASSERT_TRUE(wait_flow(R"("state":"connected")"));
    const std::int64_t after = now_seconds();
    auto flows = flow_events();
    ASSERT_EQ(flows.size(), 4u);
    // Two equal events are right here: the first comes from the start itself, the second with the
    // service's own events. A connect answered without events announces resolving once.
    EXPECT_EQ(flows[0], R"({"state":"connecting","step":"resolving"})");
    EXPECT_EQ(flows[1], R"({"state":"connecting","step":"resolving"})");
    EXPECT_EQ(flows[2], R"({"state":"connecting","step":"tunnel_up"})");
    json connected = json::parse(flows[3]);
    EXPECT_GE(connected["since"].get<std::int64_t>(), before);
    EXPECT_LE(connected["since"].get<std::int64_t>(), after);
    // The time stamp differs from run to run and was checked above. With it gone the rest can be
    // compared as a whole, so an additional key would fail the test too.
    connected.erase("since");
    // The tunnel address is expected in all four cases, also where the connection info never
    // arrives, so it must not be made to depend on that reply.
    json expected = {{"state", "connected"},
                     {"server", std::string(deployment::VPN_SERVER_NAME)},
                     {"vpnIp", "10.8.0.2"},
                     {"gateway", c.gateway ? json(*c.gateway) : json(nullptr)}};
    EXPECT_EQ(connected, expected);
    // "since" comes before the other keys.
    EXPECT_EQ(flows[3].rfind(R"({"state":"connected","since":)", 0), 0u);

    ASSERT_TRUE(wait_screens(2));
    auto shown = screens();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], R"({"screen":"connecting","error":null})");
    if (c.user) {
      EXPECT_EQ(
          shown[1],
          R"({"screen":"dashboard","apps":[{"type":"web","name":"Wiki","target":"https://wiki.example.com","group":"webapps"}],"error":null})");
    } else {
      // Without a user there is no dashboard to show; the page gets an empty object as its second
      // screen event.
      EXPECT_EQ(shown[1], "{}");
    }
    EXPECT_EQ(state(), VpnState::Connected);
  }
}

// Known codes get a text of their own. A code in other case, such as DNS_FAIL, is not recognised
// and ends in the general text, and a missing info counts as unknown.
TEST_F(Events, ServiceErrorsShowTheirTextAndTheReasonSurvivesTheFollowingDisconnect) {
  quiet_connect();
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"event", "state"}, {"state", "error"}, {"info", "dns_fail"}},
       "DNS-Auflösung fehlgeschlagen — Netzwerkverbindung prüfen."},
      {{{"event", "state"}, {"state", "error"}, {"info", "connection_timeout"}},
       "Verbindung zum VPN-Server hat Zeitlimit überschritten."},
      {{{"event", "state"}, {"state", "error"}, {"info", "DNS_FAIL"}}, "VPN-Fehler: DNS_FAIL"},
      {{{"event", "state"}, {"state", "error"}}, "VPN-Fehler: unknown"},
  };
  for (const auto& [event, text] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(start_connection().ok());  // from error too
    // Comes after the start, so that what the new attempt announces, including the way out of the
    // previous error, is not counted with the error's events.
    rebase();
    fake_->send_event(event);
    ASSERT_TRUE(wait_screens(1));
    // OrderedJson keeps the keys in the order written here, which the comparison by text needs.
    EXPECT_EQ(screens()[0], OrderedJson({{"screen", "preflight"}, {"error", text}}).dump());
    const std::string code = event.value("info", "unknown");
    // The flow event carries the service's raw code, while the screen above carries the readable
    // text.
    EXPECT_EQ(
        flow_events(),
        (std::vector<std::string>{OrderedJson({{"state", "error"}, {"message", code}}).dump()}));
  }
  // The service then reports the tunnel down: the reason stays.
  rebase();
  fake_->send_event({{"event", "state"}, {"state", "disconnected"}});
  ASSERT_TRUE(wait_screens(2));
  // The preflight payload has no error key at all. That differs from the null sent after a
  // disconnect the page asked for, and is what lets the shown reason stand.
  EXPECT_EQ(screens(), (std::vector<std::string>{R"({"screen":"disconnecting"})",
                                                 R"({"screen":"preflight","apps":[]})"}));
  EXPECT_TRUE(wait_flow(R"({"state":"disconnected"})"));
}

TEST_F(Events, EachChangeOfStateIsAnnouncedOnceAndWebAuthReachesTheHandler) {
  quiet_connect();
  // The handler is called away from the test's thread while the test polls, hence the lock and the
  // copy returned by get(). Shared ownership keeps the object alive for as long as the handler
  // holds it.
  struct Urls {
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<std::string> get() {
      std::lock_guard lock(m);
      return seen;
    }
  };
  auto urls = std::make_shared<Urls>();
  with_vpn([urls](VpnManager& vpn) {
    vpn.web_auth_handler = std::make_shared<const WebAuthHandler>([urls](const std::string& u) {
      std::lock_guard lock(urls->m);
      urls->seen.push_back(u);
    });
    return 0;
  });
  ASSERT_TRUE(start_connection().ok());
  rebase();
  zv::log::Capture log;
  // The second value is the screen event the step must cause; nullopt means none. The five steps
  // therefore give four expected screens, and a repeated auth_pending that was announced again
  // would show up as a fifth.
  const std::vector<std::pair<std::string, std::optional<std::string>>> steps = {
      {"auth_pending", "{}"},
      {"auth_pending", std::nullopt},  // a repeat changes nothing visible
      {"reconnecting", R"({"screen":"connecting","error":null})"},
      {"connecting", "{}"},
      {"finalizing", R"({"screen":"connecting","error":null})"},
  };
  std::vector<std::string> expected;
  for (const auto& [text, shown] : steps) {
    fake_->send_event({{"event", "state"}, {"state", text}});
    if (shown) expected.push_back(*shown);
  }
  // Without a url there is nothing to open, so the handler must not be called for this one; the
  // check below finds a single address.
  fake_->send_event({{"event", "web-auth"}});
  fake_->send_event({{"event", "web-auth"}, {"url", "https://vpn.example/auth?s=1"}});
  // This event was sent last. Once its address has arrived, the state events queued ahead of it
  // have been handled, and the screens can be compared without a further wait.
  ASSERT_TRUE(eventually([&] { return !urls->get().empty(); }));
  EXPECT_EQ(screens(), expected);
  EXPECT_EQ(urls->get(), (std::vector<std::string>{"https://vpn.example/auth?s=1"}));
  EXPECT_TRUE(log.contains("[vpn] State: connecting -> auth_pending"));
  EXPECT_TRUE(log.contains("[vpn] State: reconnecting -> connecting"));
  // The state event brings no address, so challenge_url is present but empty.
  EXPECT_EQ(flow_events()[0], R"({"state":"auth_pending","challenge_url":""})");
}

TEST_F(Events, WhileADisconnectIsUnderWayStateEventsAreDroppedAndLogEventsRelayed) {
  quiet_connect();
  ASSERT_TRUE(start_connection().ok());
  with_vpn([](VpnManager& vpn) {
    // Sets just the mark and asks nothing of the service, which holds the manager in the middle of
    // a disconnect for as long as the test needs.
    vpn.mark_disconnect_requested();
    return 0;
  });
  rebase();
  zv::log::Capture log;
  fake_->send_event({{"event", "state"}, {"state", "tunnel-ready"}});
  // Doubles as the end marker: it is queued behind the state event, so when its text is in the log
  // the dropped event has already gone by and the checks for absence mean something.
  fake_->send_event({{"event", "log"}, {"text", "still here  \n"}});
  ASSERT_TRUE(eventually([&] { return log.contains("[vpn:openvpn3] still here"); }));
  EXPECT_EQ(state(), VpnState::Connecting);
  EXPECT_FALSE(log.contains("[vpn] State event"));
  EXPECT_TRUE(screens().empty());
  EXPECT_TRUE(flow_events().empty());
}

// The way down depends on where the manager stands. From connected it passes through
// disconnecting; from error the flow goes straight to disconnected. The screens are the same two
// steps in both cases, apart from the apps key.
TEST_F(Events, ALostPipeEndsAConnectionAndLeavesAnErrorToTheFlowsStart) {
  struct Case {
    const char* name;
    std::optional<json> before_loss;  // an event that moves the manager first
    std::vector<std::string> flows;
    std::string last_screen;
  };
  const std::vector<Case> cases = {
      {"connected",
       std::nullopt,
       {R"({"state":"disconnecting"})", R"({"state":"disconnected"})"},
       R"({"screen":"preflight","apps":[],"error":"VPN-Dienst nicht erreichbar — Verbindung wurde getrennt."})"},
      {"at error",
       json{{"event", "state"}, {"state", "error"}, {"info", "tls_error"}},
       {R"({"state":"disconnected"})"},
       R"({"screen":"preflight","error":"VPN-Dienst nicht erreichbar — Verbindung wurde getrennt."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_TRUE(start_connection().ok());
    ASSERT_TRUE(wait_flow(R"("state":"connected")"));
    ASSERT_TRUE(wait_screens(2));
    if (c.before_loss) {
      fake_->send_event(*c.before_loss);
      // The error's own screen has to be in before rebase(), or it would be counted among those of
      // the pipe loss.
      ASSERT_TRUE(wait_screens(3));
    }
    rebase();
    zv::log::Capture log;
    fake_->close_connection();
    ASSERT_TRUE(wait_screens(2));
    EXPECT_EQ(screens(),
              (std::vector<std::string>{R"({"screen":"disconnecting"})", c.last_screen}));
    EXPECT_EQ(flow_events(), c.flows);
    EXPECT_TRUE(log.contains("[vpn] Pipe drop signal received — VPN service unavailable"));
  }
}

// Repeats the race 20 times, since either side may win. The checks hold for both outcomes: the
// pipe-loss screen is last, the state is disconnected and no illegal transition was logged.
TEST_F(Events, ATunnelReadyJustBeforeThePipeIsLostNeverEndsOnTheDashboard) {
  // The service reports the tunnel ready and closes the pipe right after, so
  // the connected path and the pipe-loss handler run side by side.
  int shown_first = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh();
    // Needed for the race to show: without a user the connected path sends an empty object, and no
    // dashboard could turn up late.
    set_user();
    zv::log::Capture log;
    ASSERT_TRUE(start_connection().ok());
    fake_->close_connection();
    ASSERT_TRUE(eventually([&] { return contains(screens(), kPipeLostScreen); }));
    // A tunnel-ready still in the queue could otherwise be handled after the snapshot below, and a
    // late dashboard would go unnoticed.
    drain_consumer();

    const auto shown = screens();
    EXPECT_EQ(shown.back(), kPipeLostScreen);
    if (contains(shown, R"({"screen":"disconnecting"})")) {
      // Whatever the order, nothing follows the pipe-loss handler's screens.
      auto lost = std::find(shown.begin(), shown.end(), kPipeLostScreen);
      // The search gives the first match, so this also fails when the pipe-loss screen was sent
      // twice.
      EXPECT_EQ(lost + 1, shown.end());
    }
    for (const auto& s : shown)
      if (s.find(R"("screen":"dashboard")") != std::string::npos) ++shown_first;
    EXPECT_EQ(flow_events().back(), R"({"state":"disconnected"})");
    EXPECT_EQ(state(), VpnState::Disconnected);
    EXPECT_FALSE(log.contains("[flow] illegal vpn transition"));
  }
  // Rounds where the dashboard came before the loss are fine; say how the
  // race went.
  std::printf("dashboard shown before the loss in %d of 20 rounds\n", shown_first);
}

TEST_F(Events, TheServicesReportOfAFinishedDisconnectChangesNothing) {
  // The service confirms the teardown with its own event, right after the
  // reply or a little later; the page's disconnect may have finished by then.
  fake_->set_action("get-status", Action::ok({{"state", "disconnected"}}));
  const json down = {{"event", "state"}, {"state", "disconnected"}};
  // The rounds share one manager and one pipe, with no fresh() between them, so anything a
  // disconnect leaves behind would disturb the next connect.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string marker = "after teardown " + std::to_string(round);
    // Sent right behind the disconnected event. Its line in the log shows that the event before it
    // has been through the consumer.
    const json mark = {{"event", "log"}, {"text", marker}};
    // Even rounds send the events with the reply, odd rounds 20 ms after it.
    if (round % 2 == 0) {
      fake_->push_action("disconnect", Action::ok().then_events({down, mark}));
    } else {
      fake_->push_action("disconnect", Action::ok().then_events_after(20ms, {down, mark}));
    }
    set_user();
    ASSERT_TRUE(start_connection().ok());
    ASSERT_TRUE(eventually([&] { return state() == VpnState::Connected; }));
    // The state can be connected before the screen is out. Waiting for the dashboard keeps it from
    // landing after rebase() and spoiling the exact list of screens.
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : screens())
        if (s.find(R"("screen":"dashboard")") != std::string::npos) return true;
      return false;
    }));
    rebase();
    zv::log::Capture log;

    // Goes through the backend command as the page would, and not through the fixture's own
    // disconnect helper.
    EXPECT_EQ(core().backend->call("vpn_disconnect"), (zv::shell::CallReply{true, "null"}));
    ASSERT_TRUE(eventually([&] { return log.contains("[vpn:openvpn3] " + marker); }));
    EXPECT_EQ(flow_events(), (std::vector<std::string>{R"({"state":"disconnecting"})",
                                                       R"({"state":"disconnected"})"}));
    EXPECT_EQ(screens(),
              (std::vector<std::string>{R"({"screen":"disconnecting"})",
                                        R"({"screen":"preflight","apps":[],"error":null})"}));
    EXPECT_FALSE(log.contains("[flow] illegal vpn transition"));
    // The late event must not even be logged as a change of state, let alone announced.
    EXPECT_FALSE(log.contains("[vpn] State:"));
    rebase();
  }
  // The next connect counts the service's events again (each round above
  // began with one).
  EXPECT_EQ(state(), VpnState::Disconnected);
}

}  // namespace
}  // namespace vorlix::testing
