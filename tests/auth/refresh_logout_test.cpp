// Token refresh, the token watcher and logout, against the real provider,
// a scripted one for answers the real one does not give, and the scripted
// VPN service.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/log.hpp"
#include "src/auth/logout.hpp"
#include "src/auth/refresh.hpp"
#include "src/vpn/vpn.hpp"
#include "tests/auth/fake_idp.hpp"
#include "tests/auth/held_auth.hpp"
#include "tests/auth/signin_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
using namespace vorlix::vpn;
namespace {

using zv::fake::Action;

// What setup hands the token watcher: the scripted service's tunnel down.
VpnDisconnect tunnel_of(std::shared_ptr<SharedVpn> vpn) {
  // The closure owns a share of the VPN state, so the callback works for as long as someone holds
  // it. The captured pointer is const inside the lambda, so one callback can be called many times,
  // starting a new disconnect at each call.
  return [vpn = std::move(vpn)] { return disconnect_shared_vpn(vpn); };
}

// A wall clock the test sets; it starts at the real time so the provider's
// tokens are valid under it.
struct TestClock {
  // The time sits behind a shared pointer so that copies of this struct and the clocks handed out
  // all read one value, and it is atomic so that a refresh on another thread can read it while the
  // test runs.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  AuthClocks clocks() const {
    AuthClocks c;
    // Captures the pointer by value and not `this`, so the clock function stays valid after the
    // test's local TestClock is gone.
    c.wall = [ms = ms] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
    return c;
  }
  // Milliseconds since the epoch, the unit of `expires_at`: a minute is 60'000.
  std::uint64_t now() const { return static_cast<std::uint64_t>(ms->load()); }
};

class RefreshTest : public SignInTest {
 protected:
  // Runs one refresh with the sign-in lock held from before the call until its result is there.
  // The state is passed as a parameter because a coroutine copies its parameters into its frame,
  // while a lambda's captures stay in the lambda object.
  zv::Result<UserInfo> refresh() {
    return block_on([](std::shared_ptr<SharedAuth> auth) -> Task<zv::Result<UserInfo>> {
      auto locked = co_await auth->lock();
      co_return co_await refresh_tokens(locked);
    }(world().core.auth));
  }
  // As refresh(), but `refused` names the access token that was turned down. It is compared with
  // the held one: a match sends the request whatever the expiry says, a difference means someone
  // has renewed already.
  zv::Result<UserInfo> refresh_forced(std::string refused) {
    return block_on(
        [](std::shared_ptr<SharedAuth> auth, std::string refused) -> Task<zv::Result<UserInfo>> {
          auto locked = co_await auth->lock();
          co_return co_await refresh_tokens_forced(locked, std::move(refused));
        }(world().core.auth, std::move(refused)));
  }
  // Runs one watcher cycle and returns the wait it asks for, which is what the tests compare.
  // Unlike the two helpers above it takes no lock first; the cycle gets the shared state and does
  // its own locking.
  zv::async::Duration cycle() {
    auto& c = world().core;
    return block_on(run_refresh_cycle(c.run->handle(), c.auth, tunnel_of(c.vpn)));
  }
  // Signed in with the scripted provider's tokens.
  void hold_tokens(FakeIdp& idp, const TestClock& clock, std::uint64_t expires_at) {
    // Goes first, so that the fields below are filled in on a manager that already points at the
    // scripted provider and reads the test's clock.
    reset_auth({idp.base(), "zarn", "zarn-vorlix-native", "https://x.test/"}, idp.ca(),
               clock.clocks());
    const std::string token = idp.access_token("a@corp.test");
    with_auth([&](AuthManager& a) {
      a.session_active = true;
      a.access_token = token;
      a.refresh_token = "rt-old";
      a.id_token = "id-old";
      a.user = UserInfo{"sub", "", "a@corp.test", {"vpn-access"}, {}, {}, {}};
      a.expires_at = expires_at;
      return 0;
    });
  }
  // The tunnel up on the scripted service.
  void tunnel_up() {
    // The pipe has to be connected for a later disconnect to reach the scripted service, where the
    // tests count it.
    ASSERT_TRUE(block_on(ipc_->connect_pipe()).ok());
    ASSERT_TRUE(fake_->wait_for_connections(1));
    // The connected state is set by hand, with no connect command sent. The shared VPN state and
    // the flow are separate records, so both are moved; the flow goes through Connecting before
    // Connected.
    block_on([](std::shared_ptr<SharedVpn> vpn) -> Task<void> {
      auto locked = co_await vpn->lock();
      move_vpn(*locked, VpnState::Connected, {});
    }(world().core.vpn));
    world().core.flow->transition_vpn(vpn_flow::Connecting{});
    world().core.flow->transition_vpn(vpn_flow::Connected{1, "s", "10.8.0.2", std::nullopt});
  }
};

TEST_F(RefreshTest, RefreshTokensAnswersByStatusAndSkipRule) {
  FakeIdp idp;
  TestClock clock;
  // The second argument lists the fields to leave out, so this answer carries no ID token.
  const std::string fresh = idp.token_response("b@corp.test", {"id_token"});

  // An inactive session never refreshes, however fresh its tokens.
  hold_tokens(idp, clock, clock.now() + 600'000);
  with_auth([](AuthManager& a) { return a.session_active = false; });
  // Ten minutes are left and a refresh token is held, yet the result is an error and not the held
  // user: the check for an active session comes before the skip rule.
  EXPECT_EQ(refresh().error(), "No refresh token");

  // The skip rule is strict: a minute and a millisecond left skips, a minute sends.
  hold_tokens(idp, clock, clock.now() + 60'001);
  idp.answer(200, fresh);
  EXPECT_EQ(refresh()->email, "a@corp.test");
  EXPECT_EQ(idp.token_requests(), 0);
  // With exactly 60'000 ms left the token counts as due; one millisecond more, as above, does not.
  hold_tokens(idp, clock, clock.now() + 60'000);
  EXPECT_EQ(refresh()->email, "b@corp.test");
  EXPECT_EQ(idp.bodies().back(),
            "grant_type=refresh_token&client_id=zarn-vorlix-native&refresh_token=rt-old");
  // No id_token in the answer keeps the old one; the rest is replaced.
  EXPECT_TRUE(with_auth([&](AuthManager& a) {
    // The new expiry is counted from the test clock: 300 seconds of lifetime become now + 300'000
    // ms.
    return a.id_token == "id-old" && a.refresh_token == "rt-b@corp.test" &&
           a.expires_at == clock.now() + 300'000;
  }));

  struct Case {
    int status;
    std::string error;  // empty: accepted
    bool cleared;
    zv::Code code = zv::Code::Other;  // what the token watcher branches on
  };
  // The rows sit on the edges of the status ranges. 2xx is accepted up to 299, 300 already counts
  // as a refusal that costs the tokens, and 5xx is treated like a network failure, which keeps
  // them for another try.
  const Case cases[] = {{200, "", false},
                        {299, "", false},
                        {300, "Sitzung abgelaufen", true, SessionCleared},
                        {400, "Sitzung abgelaufen", true, SessionCleared},
                        {401, "Sitzung abgelaufen", true, SessionCleared},
                        {500, "token_refresh_network_error", false, zv::Code::Network},
                        {503, "token_refresh_network_error", false, zv::Code::Network}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Tokens are put back for each row, because the row before may have replaced or cleared them.
    // An expiry of now makes the refresh due.
    hold_tokens(idp, clock, clock.now());
    idp.answer(c.status, fresh);
    auto r = refresh();
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    // An accepted result is expected to report Other as well, which is why the first two rows can
    // leave the code at its default.
    EXPECT_EQ(r.code(), c.code);
    EXPECT_TRUE(with_auth([&](AuthManager& a) {
      // Presence must differ from `cleared`: with 400 the tokens are gone (false != true), with
      // 500 they are still there (true != false). The session flag stays set in both cases, so a
      // cleared session is told apart by its code and missing tokens, not by the flag.
      return a.session_active && (a.access_token.has_value() != c.cleared) &&
             (a.refresh_token.has_value() != c.cleared);
    }));
  }

  // A success body without a refresh token (the provider keeps the one it
  // issued) refreshes and keeps the held one, and the ID token when it brings none.
  hold_tokens(idp, clock, clock.now());
  idp.answer(200, idp.token_response("b@corp.test", {"refresh_token", "id_token"}));
  EXPECT_EQ(refresh()->email, "b@corp.test");
  EXPECT_TRUE(with_auth([&](AuthManager& a) {
    // The access token must have changed even though the other two stayed, which shows the answer
    // was applied field by field.
    return a.refresh_token == "rt-old" && a.id_token == "id-old" &&
           a.access_token != idp.access_token("a@corp.test") &&
           a.expires_at == clock.now() + 300'000;
  }));
  // A body the refresh cannot use keeps the old tokens.
  hold_tokens(idp, clock, clock.now());
  idp.answer(200, idp.token_response("b@corp.test", {"expires_in"}));
  // The status is 200 but the body lacks a required field. This gives the code Other and not
  // SessionCleared, so the session is not ended over an answer that could not be read.
  auto unreadable = refresh();
  EXPECT_TRUE(
      unreadable.error().starts_with("Invalid refresh response: missing field `expires_in`"));
  EXPECT_EQ(unreadable.code(), zv::Code::Other);
  EXPECT_TRUE(with_auth([](AuthManager& a) { return a.refresh_token == "rt-old"; }));
  // A token that does not verify ends the session.
  idp.answer(200, idp.token_response("b@corp.test", {}, true));
  // Still due without another hold_tokens: the unreadable answer left the expiry at now.
  auto unverified = refresh();
  EXPECT_EQ(unverified.error(), "Token-Verifizierung fehlgeschlagen");
  EXPECT_EQ(unverified.code(), SessionCleared);
  EXPECT_TRUE(with_auth([](AuthManager& a) { return !a.access_token && a.session_active; }));
}

TEST_F(RefreshTest, ForcedRefreshSendsUnlessTheRefusedTokenWasReplaced) {
  FakeIdp idp;
  TestClock clock;
  idp.answer(200, idp.token_response("b@corp.test"));
  hold_tokens(idp, clock, clock.now() + 600'000);
  // Copied out under the lock, as the forced refresh below compares it with the token held at that
  // time.
  const std::string held = with_auth([](AuthManager& a) { return *a.access_token; });
  // The refused token is not the held one, so the held user comes back without a request although
  // the refresh was forced.
  EXPECT_EQ(refresh_forced("some-other-token")->email, "a@corp.test");  // already replaced
  EXPECT_EQ(idp.token_requests(), 0);
  EXPECT_EQ(refresh_forced(held)->email, "b@corp.test");  // expiry ahead, still sent
  EXPECT_EQ(idp.token_requests(), 1);
}

TEST_F(RefreshTest, NetworkFailuresBackOffAndASuccessResets) {
  // With no failures counted the back-off is the plain wait between cycles.
  EXPECT_EQ(refresh_backoff(0).count(), 30);
  FakeIdp idp;
  TestClock clock;
  hold_tokens(idp, clock, clock.now());
  zv::log::Capture log;
  // Nobody listens at the provider's address any more.
  reset_auth({"https://127.0.0.1:1", "zarn", "zarn-vorlix-native", "https://x.test/"}, idp.ca(),
             clock.clocks());
  // The reset left no session, so the fields a refresh needs are set here: the active flag, a
  // refresh token and an expiry that is due. An access token is not needed to try.
  with_auth([&](AuthManager& a) {
    a.session_active = true;
    a.refresh_token = "rt";
    a.expires_at = clock.now();
    return 0;
  });
  std::vector<long> waits;
  // The wait doubles with each failure in a row, 30, 60, 120, 240, and the fifth would be 480 but
  // is held at 300.
  for (int i = 0; i < 6; ++i)
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(cycle()).count());
  EXPECT_EQ(waits, (std::vector<long>{30, 60, 120, 240, 300, 300}));
  std::vector<std::string> attempts;
  // The transport's own text follows the colon and differs between systems, so each warning is cut
  // after "s)" before it is compared.
  for (const auto& w : log.messages(zv::log::Level::Warn))
    if (w.starts_with("[auth] Token refresh network error"))
      attempts.push_back(w.substr(0, w.find("s):") + 2));
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "[auth] Token refresh network error (attempt #1, backoff 30s)",
                          "[auth] Token refresh network error (attempt #2, backoff 60s)",
                          "[auth] Token refresh network error (attempt #3, backoff 120s)",
                          "[auth] Token refresh network error (attempt #4, backoff 240s)",
                          "[auth] Token refresh network error (attempt #5, backoff 300s)",
                          "[auth] Token refresh network error (attempt #6, backoff 300s)"}));
  // One success brings the count back.
  with_auth([&](AuthManager& a) {
    a.http = AuthManager(KeycloakConfig{}, a.flow).http;
    return 0;
  });
  hold_tokens(idp, clock, clock.now());
  // Six is the count the loop above reached; it is set by hand so that the success below has
  // something to reset.
  with_auth([](AuthManager& a) { return a.refresh_failures = 6; });
  idp.answer(200, idp.token_response("a@corp.test"));
  EXPECT_EQ(cycle(), 30s);
  EXPECT_EQ(with_auth([](AuthManager& a) { return a.refresh_failures; }), 0u);
}

// A provider that never rotates: every cycle trades the same refresh token,
// and the session lasts past the first access token.
TEST_F(RefreshTest, TheWatcherKeepsARefreshTokenTheProviderDidNotReplace) {
  FakeIdp idp;
  TestClock clock;
  hold_tokens(idp, clock, clock.now());
  // Without a refresh token in the answer, each cycle has to fall back on the one already held.
  idp.answer(200, idp.token_response("a@corp.test", {"refresh_token"}));
  zv::log::Capture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cycle(), 30s);
    // The new token's lifetime has run out.
    EXPECT_TRUE(with_auth([&](AuthManager& a) { return *a.expires_at == clock.now() + 300'000; }));
    // The renewal moved the expiry five minutes ahead. Without pulling it back to now, the next
    // cycle would find nothing due and send no request.
    with_auth([&](AuthManager& a) { return *(a.expires_at = clock.now()); });
  }
  // Three equal bodies show that each cycle sent a request and that the held token was not lost or
  // altered between them.
  EXPECT_EQ(idp.bodies(), std::vector<std::string>(3,
                                                   "grant_type=refresh_token&client_id=zarn-"
                                                   "vorlix-native&refresh_token=rt-old"));
  EXPECT_TRUE(log.messages(zv::log::Level::Warn).empty())
      << ::testing::PrintToString(log.messages(zv::log::Level::Warn));
  // The answer did bring an ID token, so that one is replaced while the refresh token stays.
  EXPECT_TRUE(with_auth([](AuthManager& a) {
    return a.session_active && a.refresh_token == "rt-old" && a.id_token == "id-a@corp.test";
  }));
}

// The test build's shortened timing: the margin decides what is due, the
// wait paces the cycles and is the unit of the back-off.
TEST_F(RefreshTest, TheHeldTimingPacesTheWatcher) {
  FakeIdp idp;
  TestClock clock;
  reset_auth({"https://127.0.0.1:1", "zarn", "zarn-vorlix-native", "https://x.test/"}, idp.ca(),
             clock.clocks());
  with_auth([&](AuthManager& a) {
    // The margin comes first, then the wait: a token is due with less than 300 seconds left, and
    // cycles are 2 seconds apart.
    a.refresh = {std::chrono::seconds(300), std::chrono::seconds(2)};
    a.session_active = true;
    a.refresh_token = "rt";
    a.expires_at = clock.now() + 300'000;  // exactly the margin: not due
    return 0;
  });
  zv::log::Capture log;
  EXPECT_EQ(cycle(), 2s);
  EXPECT_TRUE(log.messages(zv::log::Level::Warn).empty());
  // One millisecond inside the margin is due, and with nobody listening each of the six tries
  // below fails.
  with_auth([&](AuthManager& a) { return *(a.expires_at = clock.now() + 299'999); });
  std::vector<zv::async::Duration> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(cycle());
  // The cap scales with the wait, at ten times its length: after 2, 4, 8 and 16 the next would be
  // 32 but is held at 20, just as 30 leads to 300.
  EXPECT_EQ(waits, (std::vector<zv::async::Duration>{2s, 4s, 8s, 16s, 20s, 20s}));
  // The third failure has doubled twice: 1500 ms * 4 = 6000 ms.
  EXPECT_EQ(refresh_backoff(3, 1500ms), 6000ms);
}

TEST(RefreshTiming, ReadsTheTestSetting) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<long, long>> seconds;  // wait, margin
  };
  // A key left out keeps its default, wait 30 or margin 60, and the order of keys is free. Zero,
  // negative numbers, units, empty values, unknown keys and empty parts are refused as a whole, as
  // is 86401, one second more than a day.
  const Case cases[] = {
      {"", std::pair{30L, 60L}},
      {"wait=2,margin=295", std::pair{2L, 295L}},
      {"margin=90", std::pair{30L, 90L}},
      {"wait=1", std::pair{1L, 60L}},
      {"wait=0", std::nullopt},
      {"wait=-1", std::nullopt},
      {"wait=2s", std::nullopt},
      {"wait=", std::nullopt},
      {"wait", std::nullopt},
      {"pause=2", std::nullopt},
      {"wait=2,,margin=3", std::nullopt},
      {"wait=86401", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_refresh_durations(c.text);
    // Stops the test on a mismatch, because the code below reads the parsed value and may do so
    // only when there is one.
    ASSERT_EQ(parsed.ok(), c.seconds.has_value()) << c.text;
    if (!parsed.ok()) {
      EXPECT_TRUE(parsed.error().starts_with("invalid refresh timing")) << parsed.error();
      continue;
    }
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(parsed->wait).count(),
              c.seconds->first)
        << c.text;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(parsed->margin).count(),
              c.seconds->second)
        << c.text;
  }
}

TEST_F(RefreshTest, TheWatcherRefreshesAgainstTheProvider) {
  TestClock clock;
  reset_auth(peer_keycloak(), world().peer.ca_pem(), clock.clocks());
  sign_in();
  // Drops the requests of the sign-in from the provider's record, so that what is read below was
  // sent by the cycles.
  world().post("/peer/requests/clear");
  rebase();
  // A minute left is not due; a millisecond less is.
  with_auth([&](AuthManager& a) { return *(a.expires_at = clock.now() + 60'000); });
  EXPECT_EQ(cycle(), 30s);
  EXPECT_TRUE(world().requests().empty());
  // The old refresh token is copied in the same locked step that makes the session due, before the
  // cycle trades it for a new one.
  const std::string old_rt = with_auth([&](AuthManager& a) {
    a.expires_at = clock.now() + 59'999;
    return *a.refresh_token;
  });
  EXPECT_EQ(cycle(), 30s);
  const auto [rt, expires_at] = with_auth([](AuthManager& a) {
    return std::pair{*a.refresh_token, *a.expires_at};
  });
  EXPECT_NE(rt, old_rt);  // rotated
  EXPECT_EQ(expires_at, clock.now() + 300'000);
  // One pair of states for two cycles: the first cycle found nothing due and did not touch the
  // flow.
  EXPECT_EQ(flow_auth_states(), (std::vector<std::string>{"refreshing", "authenticated"}));
  EXPECT_EQ(flow_auth().back()["expires_at"], expires_at);
  const json announced = json::parse(screens().back());
  EXPECT_EQ(announced["user"]["email"], "alice@corp.test");
  EXPECT_EQ(announced["apps"].size(), 3u);
  // An ordinary refresh updates the user and the apps but names no screen, so it does not ask the
  // interface to move.
  EXPECT_FALSE(announced.contains("screen"));
  // The rotated-out token is refused now.
  auto reused = world().client.send(
      zv::http::Request::post(world().peer.issuer() + "/protocol/openid-connect/token")
          .form({{"grant_type", "refresh_token"},
                 {"client_id", "zarn-vorlix-native"},
                 {"refresh_token", old_rt}}));
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->status, 400);
}

TEST_F(RefreshTest, LosingVpnAccessBringsTheTunnelDownWithoutTheSignInLock) {
  TestClock clock;
  reset_auth(peer_keycloak(), world().peer.ca_pem(), clock.clocks());
  sign_in();
  tunnel_up();
  // The provider drops the group while the held user still has it, so the loss comes to light in
  // the next refresh answer.
  world().post("/peer/drop-vpn-access");
  // The service keeps back its answer, which parks the cycle in the middle of the disconnect for
  // as long as the test needs to look at the lock.
  fake_->set_action("disconnect", Action::hold());
  rebase();
  with_auth([&](AuthManager& a) { return *(a.expires_at = clock.now()); });
  auto& c = world().core;
  // On its own thread, because block_on does not return until the held disconnect is released
  // further down.
  auto running = std::async(std::launch::async, [&] {
    return block_on(run_refresh_cycle(c.run->handle(), c.auth, tunnel_of(c.vpn)));
  });
  // The lock is checked only once the service has received the command; before that the cycle may
  // rightly hold it for the refresh.
  ASSERT_TRUE(eventually([&] { return !fake_->lines_of("disconnect").empty(); }));
  // The guard is a temporary and is gone at the end of this statement, so the cycle can take the
  // lock again afterwards.
  EXPECT_TRUE(c.auth->try_lock().has_value()) << "the sign-in lock was held during the disconnect";
  fake_->release_held();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  const json announced = json::parse(screens().back());
  EXPECT_EQ(announced["screen"], "preflight");
  EXPECT_EQ(announced["error"],
            "VPN-Berechtigung wurde entzogen. Bitte wenden Sie sich an Ihren Administrator.");
  // The user stays signed in with the groups that are left; losing VPN access is not a sign-out.
  EXPECT_EQ(announced["user"]["groups"], json({"ssh-access"}));
  EXPECT_FALSE(announced.contains("apps"));

  // Already disconnected: the same announcement.
  rebase();
  // The group has to come back first, since the announcement is made when a refresh takes it away,
  // not whenever it is absent.
  world().post("/peer/keep-vpn-access");
  with_auth([&](AuthManager& a) { return *(a.expires_at = clock.now()); });
  cycle();  // regains the group: an ordinary announcement
  EXPECT_TRUE(json::parse(screens().back()).contains("apps"));
  world().post("/peer/drop-vpn-access");
  with_auth([&](AuthManager& a) { return *(a.expires_at = clock.now()); });
  cycle();
  EXPECT_EQ(json::parse(screens().back())["screen"], "preflight");
}

TEST_F(RefreshTest, AGroupNameThatOnlyLooksLikeItGrantsNothing) {
  FakeIdp idp;
  TestClock clock;
  for (const std::string group : {"VPN-access", "vpn-access "}) {
    SCOPED_TRACE(group);
    hold_tokens(idp, clock, clock.now());
    // The comma expression makes the lambda return 0, since with_auth passes a result on and the
    // assignment itself is not wanted.
    with_auth([&](AuthManager& a) { return a.user->groups = {group}, 0; });
    idp.answer(200, idp.token_response("a@corp.test"));  // grants vpn-access now
    rebase();
    cycle();
    EXPECT_TRUE(json::parse(screens().back()).contains("apps")) << "not taken for a revocation";
  }
}

TEST_F(RefreshTest, ARevokedRefreshTokenEndsTheSessionEverywhere) {
  TestClock clock;
  reset_auth(peer_keycloak(), world().peer.ca_pem(), clock.clocks());
  sign_in();
  tunnel_up();
  // The token is revoked at the provider behind the client's back: the client still holds it and
  // learns of the end when it tries to use it.
  const std::string rt = with_auth([](AuthManager& a) { return *a.refresh_token; });
  (void)world().client.send(
      zv::http::Request::post(world().peer.issuer() + "/protocol/openid-connect/revoke")
          .form({{"token", rt}, {"client_id", "zarn-vorlix-native"}}));
  rebase();
  with_auth([&](AuthManager& a) { return *(a.expires_at = clock.now()); });
  cycle();
  // The cycle itself brings the tunnel down after the refused refresh, with one command and no
  // logout call.
  EXPECT_EQ(fake_->lines_of("disconnect").size(), 1u);
  EXPECT_EQ(screens().back(),
            R"({"screen":"login","user":null,"error":"Sitzung abgelaufen. Bitte neu anmelden."})");
  EXPECT_EQ(flow_auth_states(), (std::vector<std::string>{"refreshing", "logged_out"}));
  // Nothing is due any more.
  world().post("/peer/requests/clear");
  // The session's end left nothing to trade, so the cycle returns the ordinary wait and not a
  // back-off, and sends no request.
  EXPECT_EQ(cycle(), 30s);
  EXPECT_TRUE(world().requests().empty());
}

// ---- logout ----

TEST_F(RefreshTest, LogoutEndsTheProviderSessionAndTheBrowsers) {
  sign_in();
  // Both tokens are copied now because the logout wipes them, and the checks below need their
  // values.
  const std::string rt = with_auth([](AuthManager& a) { return *a.refresh_token; });
  const std::string id_token = with_auth([](AuthManager& a) { return *a.id_token; });
  world().post("/peer/requests/clear");
  rebase();
  zv::log::Capture log;
  auto reply = call("logout");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.data, "null");
  EXPECT_TRUE(log.contains("[auth] Keycloak session invalidated"));
  EXPECT_TRUE(log.contains("[auth] Refresh token revoked"));
  const json requests = world().requests();
  // Stops here on another count, as the entries are read by index below. The provider session is
  // ended first, then the refresh token is revoked.
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], "logout");
  EXPECT_TRUE(requests[0]["body"].get<std::string>().starts_with("id_token_hint="));
  EXPECT_TRUE(requests[0]["body"].get<std::string>().ends_with("&client_id=zarn-vorlix-native"));
  EXPECT_EQ(requests[1]["path"], "revoke");
  EXPECT_EQ(requests[1]["body"], "token=" + zv::url::form_urlencode_component(rt) +
                                     "&token_type_hint=refresh_token&client_id=zarn-vorlix-native");
  // The client has no secret and names itself by client_id in the body, so neither request carries
  // an Authorization header.
  for (const auto& r : requests) EXPECT_EQ(r["authorization"], nullptr);
  EXPECT_TRUE(with_auth([](AuthManager& a) {
    return !a.access_token && !a.refresh_token && !a.id_token && !a.user && !a.expires_at &&
           !a.session_active && !a.login_in_progress;
  }));
  EXPECT_EQ(screens(),
            std::vector<std::string>{R"({"screen":"login","user":null,"apps":[],"error":null})"});
  // The sign-out is a single step in the flow, and the one screen above is announced once,
  // although several requests lie behind it.
  EXPECT_EQ(flow_auth_states(), std::vector<std::string>{"logged_out"});
  // The browser submitted the provider's form and ended at the post-logout address.
  ASSERT_TRUE(world().agent.wait_for_finished_runs(2));
  const auto hops = world().agent.hops();
  EXPECT_EQ(hops.back().event, "final");
  EXPECT_TRUE(hops.back().url.starts_with(world().peer.logged_out_url())) << hops.back().url;
  bool form = false;
  for (const auto& h : hops) form |= h.event == "logout-form";
  EXPECT_TRUE(form);
  // The logout address went to the browser as a local page: the ID token is
  // on no command line.
  const auto logout_open = std::find_if(hops.begin(), hops.end(), [](const auto& h) {
    // The sign-in opened a page too; the ID token hint in the address picks out the one that
    // belongs to the logout.
    return h.event == "opened" && h.url.find("id_token_hint=") != std::string::npos;
  });
  ASSERT_NE(logout_open, hops.end());
  EXPECT_FALSE(logout_open->page.empty());
  // An empty command line would let the loop below pass without checking a single word.
  ASSERT_FALSE(logout_open->cmdline.empty());
  // Looks for the part after the last dot, the token's signature: "h.p.s" gives "s". Its base64url
  // letters are the same after URL encoding, so the search would also find the token inside an
  // encoded address.
  for (const auto& word : logout_open->cmdline)
    EXPECT_EQ(word.find(id_token.substr(id_token.rfind('.') + 1)), std::string::npos) << word;
  // The revoked refresh token is refused.
  auto reused = world().client.send(
      zv::http::Request::post(world().peer.issuer() + "/protocol/openid-connect/token")
          .form({{"grant_type", "refresh_token"},
                 {"client_id", "zarn-vorlix-native"},
                 {"refresh_token", rt}}));
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->status, 400);
}

TEST_F(RefreshTest, LogoutAddressEncodesEveryValue) {
  zv::test::HeldAuth auth(
      KeycloakConfig{"https://idp.test", "r", "my client", "https://x.test/a b+c=/"});
  // The address is built around the ID token, so without one there is no address, not one with an
  // empty hint.
  EXPECT_EQ(build_logout_url(auth.guard), std::nullopt);
  // Has a character for each rule of form encoding: "+" becomes %2B, "/" %2F, "=" %3D and the
  // space "+", while "-", "_" and "." stay as they are.
  auth->id_token = "a+b/c=d e-_.";
  EXPECT_EQ(
      build_logout_url(auth.guard),
      "https://idp.test/realms/r/protocol/openid-connect/logout?id_token_hint=a%2Bb%2Fc%3Dd+e-_."
      "&client_id=my+client&post_logout_redirect_uri=https%3A%2F%2Fx.test%2Fa+b%2Bc%3D%2F");
}

TEST_F(RefreshTest, LogoutCompletesWhateverTheProviderAndServiceSay) {
  FakeIdp idp;
  TestClock clock;
  hold_tokens(idp, clock, clock.now() + 600'000);
  with_auth([](AuthManager& a) { return a.id_token.reset(), 0; });  // the provider sent none
  // The scripted status also answers the revocation, which is the request that reports the 400
  // below.
  idp.logout_status(400);
  tunnel_up();
  // The service refuses to disconnect; the logout logs its reason and goes on with the remaining
  // steps.
  fake_->set_action("disconnect", Action::refuse("busy"));
  zv::log::Capture log;
  world().agent.set_mode("record");
  auto reply = call("logout");
  EXPECT_EQ(reply.data, "null");
  EXPECT_TRUE(log.contains("[auth] VPN disconnect during logout failed: busy — proceeding"));
  EXPECT_TRUE(log.contains("[auth] Token revocation returned 400 Bad Request"));
  EXPECT_FALSE(log.contains("[auth] Keycloak session invalidated"));  // no ID token: no request
  EXPECT_FALSE(log.contains("[auth] system-browser logout dispatched"));
  // Without an ID token there is no logout address, so no browser was started either.
  EXPECT_TRUE(world().agent.hops().empty());
  EXPECT_TRUE(with_auth([](AuthManager& a) { return !a.access_token && !a.session_active; }));
}

// Only a 2xx answer ends the provider session; any other status is said as
// such, and the sign-out goes on.
TEST_F(RefreshTest, ProviderLogoutIsReportedByItsStatus) {
  FakeIdp idp;
  TestClock clock;
  // No browser: nothing of this test outlives it.
  world().agent.remove_program();
  // The destructor puts the browser program back however the test ends, also when an assertion
  // leaves it early, so later tests find it in place.
  struct Reinstall {
    ~Reinstall() { world().agent.install_program(); }
  } reinstall;
  const std::pair<int, std::string> cases[] = {
      {200, ""},
      {204, ""},
      {302, "[auth] Keycloak logout returned 302 Found"},
      {400, "[auth] Keycloak logout returned 400 Bad Request"},
      {404, "[auth] Keycloak logout returned 404 Not Found"},
      {500, "[auth] Keycloak logout returned 500 Internal Server Error"},
      {502, "[auth] Keycloak logout returned 502 Bad Gateway"},
  };
  for (const auto& [status, warning] : cases) {
    SCOPED_TRACE(status);
    // Each logout wipes the session, so the next row needs tokens of its own, with an ID token to
    // make the provider logout request happen.
    hold_tokens(idp, clock, clock.now() + 600'000);
    idp.logout_status(status);
    // A new capture for each row, so a message from an earlier status cannot satisfy or spoil this
    // one.
    zv::log::Capture log;
    EXPECT_EQ(call("logout").data, "null");
    EXPECT_EQ(log.contains("[auth] Keycloak session invalidated"), warning.empty());
    std::vector<std::string> said;
    // The revocation gets the same status and may warn as well; the prefix keeps those lines out
    // of the comparison.
    for (const auto& w : log.messages(zv::log::Level::Warn))
      if (w.starts_with("[auth] Keycloak logout")) said.push_back(w);
    EXPECT_EQ(said,
              warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning});
    // The local session is gone whatever the provider answered, and the login screen shows no
    // error.
    EXPECT_TRUE(with_auth([](AuthManager& a) {
      return !a.access_token && !a.refresh_token && !a.id_token && !a.session_active;
    }));
    EXPECT_EQ(screens().back(), R"({"screen":"login","user":null,"apps":[],"error":null})");
  }
  // No answer at all: the transport's failure.
  hold_tokens(idp, clock, clock.now() + 600'000);
  // Moves just the provider's address to a port where nobody listens; the tokens stay, so the
  // logout still tries its request.
  with_auth([](AuthManager& a) { return a.oidc_base = "https://127.0.0.1:1/realms/zarn/x", 0; });
  zv::log::Capture log;
  EXPECT_EQ(call("logout").data, "null");
  EXPECT_FALSE(log.contains("[auth] Keycloak session invalidated"));
  bool failed = false;
  // Only the prefix is compared, since the rest is the transport's own wording.
  for (const auto& w : log.messages(zv::log::Level::Warn))
    failed |= w.starts_with("[auth] Keycloak logout failed: ");
  EXPECT_TRUE(failed) << ::testing::PrintToString(log.messages(zv::log::Level::Warn));
}

TEST_F(RefreshTest, LogoutEndsARunningSignIn) {
  // The browser notes the page but does not carry the sign-in through, so the attempt is still
  // waiting when the logout comes.
  world().agent.set_mode("record");
  auto started = call("auth_begin_login");
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(call("logout").data, "null");
  std::this_thread::sleep_for(300ms);  // room for the attempt's task to act
  // A cancelled attempt that reported its own failure would show up as a third state after
  // "logged_out".
  EXPECT_EQ(flow_auth_states(), (std::vector<std::string>{"authenticating", "logged_out"}));
  EXPECT_TRUE(with_auth([](AuthManager& a) { return !a.login_in_progress && !a.login_cancel; }));
  // The redirect address in the sign-in request carries the port of the attempt's local listener,
  // which is how the test finds it.
  auto redirect = zv::url::Url::parse(query_value(json::parse(started.data), "redirect_uri"));
  // The probe's result is false when no connection can be made, so this waits until the listener
  // is closed and its port no longer answers.
  EXPECT_TRUE(eventually([&] {
    httplib::Client probe("127.0.0.1", *redirect->port());
    return !probe.Get("/");
  }));
  // The browser notes the sign-in's page on its own time: not in the next test's record.
  EXPECT_TRUE(eventually([] { return !world().agent.hops().empty(); }));
}

}  // namespace
}  // namespace vorlix::testing
