// Browser sign-in end to end: the page's commands, the scripted browser as
// the opener's program, the real OpenID provider, or a scripted one where
// the real one cannot misbehave on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "src/auth/refresh.hpp"
#include "tests/auth/fake_idp.hpp"
#include "tests/auth/signin_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
namespace {

// Plays the browser's redirect to the loopback address of `auth_url`.
int deliver(const std::string& auth_url, const std::string& code) {
  // Yields the HTTP status of the answer, or -1 when the address does not parse or no answer came
  // at all. The state is copied from the address unchanged, so the listener can match the redirect
  // to its attempt. The code goes into the query unescaped, so callers pass plain words.
  auto redirect = zv::url::Url::parse(query_value(auth_url, "redirect_uri"));
  if (!redirect) return -1;
  httplib::Client browser("127.0.0.1", *redirect->port());
  browser.set_read_timeout(20, 0);
  auto res =
      browser.Get(("/callback?code=" + code + "&state=" + query_value(auth_url, "state")).c_str());
  return res ? res->status : -1;
}

// Polls until a request gets no answer at all. An HTTP error status still counts as a listener at
// work, because the client's result is false only when no response arrived. Polling is needed
// since the listener may close a little after the command that ends it has returned.
bool port_refused(const std::string& auth_url) {
  auto redirect = zv::url::Url::parse(query_value(auth_url, "redirect_uri"));
  return eventually([&] {
    httplib::Client probe("127.0.0.1", *redirect->port());
    probe.set_connection_timeout(1, 0);
    return !probe.Get("/");
  });
}

// Keeps order and repeats, so comparing the result with a list also catches a pair that is
// doubled, missing or moved.
std::vector<std::string> names(const zv::url::Pairs& pairs) {
  std::vector<std::string> out;
  for (auto& [k, v] : pairs) out.push_back(k);
  return out;
}

TEST_F(SignInTest, SignsInThroughTheBrowserAgainstTheProvider) {
  // The blanks around the hint test the trimming, and its plus sign tests the escaping: a bare +
  // in a query decodes to a space, so it has to travel as %2B.
  const std::string address = sign_in(" user+vpn@corp.test ");
  ASSERT_FALSE(address.empty());

  // The address: the realm's endpoint, the pairs in their order, the hint
  // trimmed and last.
  EXPECT_EQ(
      address.rfind(world().peer.issuer() + "/protocol/openid-connect/auth?response_type=code&", 0),
      0u);
  EXPECT_NE(address.find("&scope=openid+email+offline_access&"), std::string::npos);
  EXPECT_TRUE(address.ends_with("&prompt=login&login_hint=user%2Bvpn%40corp.test")) << address;
  EXPECT_EQ(names(query_pairs(address)),
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                      "state", "code_challenge", "code_challenge_method",
                                      "acr_values", "prompt", "login_hint"}));
  const std::string state = query_value(address, "state");
  const std::string challenge = query_value(address, "code_challenge");
  // 43 characters are what 32 bytes give in base64url without padding: 256 bits at 6 bits a
  // character make 42.67, rounded up. For the challenge those bytes are the SHA-256 checked at the
  // end of this test.
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(challenge.size(), 43u);
  // One match over both strings joined is enough, since regex_match has to cover the whole input;
  // a padding sign or a + or / in either would fail it.
  EXPECT_TRUE(std::regex_match(state + challenge, std::regex("[A-Za-z0-9_-]+")));
  EXPECT_TRUE(std::regex_match(query_value(address, "redirect_uri"),
                               std::regex(R"(http://127\.0\.0\.1:\d+/callback)")));

  // The flow and the page's events, in order.
  const auto flow = flow_auth();
  // Stops the test here if an event is missing, because raw[0] and raw[1] are read below without
  // another check.
  ASSERT_EQ(flow.size(), 2u);
  const auto port = zv::url::Url::parse(query_value(address, "redirect_uri"))->port();
  const auto raw = since("flow:auth");
  // Compared as raw text, not as parsed JSON, so the order of the keys is pinned too. Dumping the
  // address through json adds the quotes and any escapes it needs.
  EXPECT_EQ(raw[0], R"({"state":"authenticating","auth_url":)" + json(address).dump() +
                        R"(,"port":)" + std::to_string(*port) + "}");
  // The expiry depends on when the provider issued the token, so it cannot be written into the
  // test. It is read from the sign-in state once and then expected in both the flow event and the
  // screen event.
  const auto [expires_at, stored_state] = with_auth([](AuthManager& a) {
    return std::pair{a.expires_at.value_or(0), a.session_active && !a.login_in_progress &&
                                                   a.access_token && a.refresh_token && a.id_token};
  });
  EXPECT_TRUE(stored_state);
  EXPECT_EQ(raw[1],
            R"({"state":"authenticated","email":"user+vpn@corp.test","acr":2,"expires_at":)" +
                std::to_string(expires_at) + "}");
  // since() filters by one event name and so cannot show how different events interleave. This
  // walks the whole record from mark_, which skips what earlier tests left there.
  std::vector<std::string> order;
  world().core.backend->sync();
  auto all = world().core.backend->events();
  for (std::size_t i = mark_; i < all.size(); ++i) order.push_back(all[i].event);
  EXPECT_EQ(order,
            (std::vector<std::string>{"flow:auth", "vorlix:pkce-started", "vorlix:state-change",
                                      "flow:auth", "vorlix:state-change"}));
  const auto announced = screens();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0], R"({"screen":"login","error":null})");
  EXPECT_EQ(since("vorlix:pkce-started"),
            std::vector<std::string>{R"({"authUrl":)" + json(address).dump() + "}"});
  EXPECT_EQ(
      announced[1],
      R"({"authPhase":"done","error":null,"hasLoggedOut":false,"screen":"preflight","tokenExpiresAt":)" +
          std::to_string(expires_at) +
          R"(,"user":{"email":"user+vpn@corp.test","groups":["vpn-access"],"name":"User Vpn","rdpservers":[],"sshservers":[],"sub":"uservpn","webapps":[]}})");

  // The browser saw the page, the provider the code grant with PKCE.
  ASSERT_TRUE(world().agent.wait_for_finished_runs(1));
  zv::test::ScriptedUserAgent::Hop page;
  for (const auto& h : world().agent.hops())
    if (h.event == "final") page = h;
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("✓ Login erfolgreich"), std::string::npos);
  // The browser was handed a local page, not the address: its command line,
  // which every local user can read, holds neither the state, the challenge
  // nor the listener's port.
  std::vector<zv::test::ScriptedUserAgent::Hop> opened;
  for (const auto& h : world().agent.hops())
    if (h.event == "opened") opened.push_back(h);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].url, address);
  EXPECT_TRUE(opened[0].page.starts_with("/")) << opened[0].page;
  ASSERT_FALSE(opened[0].cmdline.empty());
  // The page is the last argument. The loop below then checks each word of the command line, the
  // program's own name and options included.
  EXPECT_EQ(opened[0].cmdline.back(), opened[0].page);
  for (const auto& word : opened[0].cmdline) {
    EXPECT_EQ(word.find(state), std::string::npos) << word;
    EXPECT_EQ(word.find(challenge), std::string::npos) << word;
    EXPECT_EQ(word.find("127.0.0.1:" + std::to_string(*port)), std::string::npos) << word;
  }
  // SetUp clears the provider's record, so a single entry means the code was exchanged once and
  // nothing was retried or refreshed. If the record could not be fetched, requests() gives null,
  // whose size is 0, and the test stops here.
  const json requests = world().requests();
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], "token");
  // The client sends no secret: it names itself by client_id in the form and proves itself with
  // the code verifier.
  EXPECT_EQ(requests[0]["authorization"], nullptr);
  EXPECT_EQ(requests[0]["dpop"], nullptr);
  EXPECT_EQ(requests[0]["contentType"], "application/x-www-form-urlencoded");
  const auto form = zv::url::form_urldecode(requests[0]["body"].get<std::string>());
  EXPECT_EQ(names(form), (std::vector<std::string>{"grant_type", "code", "redirect_uri",
                                                   "client_id", "code_verifier"}));
  // The positions follow the list of names just checked: 0 is grant_type, 2 is redirect_uri, 4 is
  // code_verifier.
  EXPECT_EQ(form[0].second, "authorization_code");
  // OAuth requires the token request to repeat the redirect address of the authorization request
  // exactly, and the provider refuses the code otherwise.
  EXPECT_EQ(form[2].second, query_value(address, "redirect_uri"));
  // 86 characters are the unpadded base64url length of 64 bytes, within the 43 to 128 that PKCE
  // allows.
  EXPECT_EQ(form[4].second.size(), 86u);
  // This is the S256 rule: hashing the verifier, which is first sent here, must give the challenge
  // sent earlier in the address.
  EXPECT_EQ(zv::base64url_encode(zv::crypto::sha256(form[4].second)), challenge);
}

// The hook brings the window back from behind the browser: a sign-in the
// user started calls it once, a renewal of that session never.
TEST_F(SignInTest, OnlyACompletedSignInCallsItsHook) {
  // Shared with the hook because the hook sits in the sign-in state of the whole program, which is
  // replaced only in TearDown, after the locals of this body are gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  with_auth([calls](AuthManager& a) {
    a.on_signed_in = std::make_shared<const std::function<void()>>([calls] { ++*calls; });
    return 0;
  });
  ASSERT_FALSE(sign_in().empty());
  // The poll ends as soon as the count is 1, so it cannot notice a later second call; the last
  // check of the test does that.
  EXPECT_TRUE(eventually([&] { return calls->load() == 1; }));

  const std::string token = with_auth([](AuthManager& a) { return a.access_token.value_or(""); });
  const bool renewed =
      block_on([](std::shared_ptr<SharedAuth> auth, std::string token) -> Task<bool> {
        // The guard is held by this coroutine and lent to the refresh, which works on the locked
        // state; the renewal therefore runs on the same session the hook was set on.
        auto locked = co_await auth->lock();
        auto user = co_await refresh_tokens_forced(locked, std::move(token));
        co_return user.ok();
      }(world().core.auth, token));
  EXPECT_TRUE(renewed);
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(SignInTest, EveryStartMakesFreshValuesAndABlankHintAddsNoPair) {
  world().agent.set_mode("record");
  std::vector<std::string> states;
  for (int i = 0; i < 2; ++i) {
    // Calls the command directly, since sign_in() would wait for a finished sign-in and this
    // attempt is meant to stay open.
    auto reply = call("auth_begin_login", {{"email", "  \t "}});
    ASSERT_TRUE(reply.ok) << reply.data;
    const std::string address = json::parse(reply.data);
    EXPECT_TRUE(address.ends_with("&acr_values=2&prompt=login")) << address;
    states.push_back(query_value(address, "state") + query_value(address, "code_challenge"));
    // The attempt has to be ended before the next round, as a start is refused while another
    // sign-in is in progress.
    EXPECT_TRUE(call("auth_cancel_login").ok);
  }
  EXPECT_NE(states[0], states[1]);
  EXPECT_EQ(flow_auth_states(), (std::vector<std::string>{"authenticating", "logged_out",
                                                          "authenticating", "logged_out"}));
}

TEST_F(SignInTest, ProviderRefusalEndsTheAttemptWithItsEscapedText) {
  // Nothing is scripted here: the account named in the hint is what makes this sign-in end in a
  // refusal.
  auto reply = call("auth_begin_login", {{"email", "denied@corp.test"}});
  ASSERT_TRUE(reply.ok) << reply.data;
  ASSERT_TRUE(flow_reaches("error"));
  const std::string text =
      R"(auth error from provider: access_denied: <b>Konto</b> gesperrt & "deaktiviert")";
  // Parsed before comparing, so key order does not matter here. The text contains quotes, which
  // dump() escapes for the JSON literal.
  EXPECT_EQ(flow_auth().back(), json::parse(R"({"state":"error","message":)" + json(text).dump() +
                                            R"(,"recoverable":true})"));
  // The screen change follows the flow's error.
  const std::string screen =
      R"({"authPhase":null,"error":)" + json(text).dump() + R"(,"screen":"login"})";
  EXPECT_TRUE(eventually(
      [&] {
        auto s = screens();
        return !s.empty() && s.back() == screen;
      },
      30s))
      << ::testing::PrintToString(screens());
  // The page of this sign-in's redirect (a browser run of an earlier test in
  // the same process may finish meanwhile and shows another page).
  zv::test::ScriptedUserAgent::Hop page;
  // A status of 0 stands for "not found yet". The loop has no break, so the latest matching page
  // wins.
  EXPECT_TRUE(eventually([&] {
    for (const auto& h : world().agent.hops())
      if (h.event == "final" && h.url.find("/callback?") != std::string::npos) page = h;
    return page.status != 0;
  }));
  EXPECT_EQ(page.status, 400);
  // The page is HTML, so the provider's markup must show as text: <b> becomes &lt;b&gt;. The flow
  // event and the screen above carry the same description unescaped, because they are JSON.
  EXPECT_NE(page.body.find(
                "access_denied: &lt;b&gt;Konto&lt;/b&gt; gesperrt &amp; &quot;deaktiviert&quot;"),
            std::string::npos);
  EXPECT_FALSE(with_auth([](AuthManager& a) { return a.session_active || a.login_in_progress; }));
}

TEST_F(SignInTest, TokenEndpointFailuresEndTheAttempt) {
  // Declared before the cases because their scripts capture it by reference and run later, inside
  // the loop.
  FakeIdp idp;
  struct Case {
    std::string name;
    std::function<void()> script;
    // Only the start of the expected message, as is the warning below; a reason that comes from a
    // library may follow it.
    std::string message;
    // In these cases a refused, oversized or unreachable exchange is recoverable, while an answer
    // that arrived but is incomplete or fails verification is not.
    bool recoverable;
    std::string warning;
  };
  const std::string denied = R"({"error":"invalid_grant","error_description":"Code not valid"})";
  std::vector<Case> cases = {
      {"400", [&] { idp.answer(400, denied); }, "Token-Austausch fehlgeschlagen", true,
       "[auth] PKCE token exchange HTTP 400 Bad Request: " + denied},
      // A long error body reaches the log cut to 1,024 bytes.
      {"502 long", [&] { idp.answer(502, std::string(5000, 'y')); },
       "Token-Austausch fehlgeschlagen", true,
       "[auth] PKCE token exchange HTTP 502 Bad Gateway: " + std::string(1024, 'y') + "…"},
      {"no refresh token",
       [&] { idp.answer(200, idp.token_response("a@corp.test", {"refresh_token"})); },
       "Ungültige Token-Antwort", false,
       "[auth] PKCE token JSON parse failed: missing field `refresh_token`"},
      {"forged signature", [&] { idp.answer(200, idp.token_response("a@corp.test", {}, true)); },
       "Token-Verifizierung fehlgeschlagen: JWT verification failed: ", false,
       "[auth] PKCE JWT verification failed: JWT verification failed: "},
      // A token answer padded past 1 MiB is not read on.
      {"3 MiB answer",
       [&] {
         // Starts from a complete, valid answer, so its size is the only reason left to refuse it.
         json padded = json::parse(idp.token_response("a@corp.test", {}));
         padded["padding"] = std::string(3 * vorlix::auth::kIdpBodyLimit, ' ');
         idp.answer(200, padded.dump());
       },
       "Token-Endpoint nicht erreichbar: response too large: more than 1048576 bytes", true,
       "[auth] PKCE token endpoint unreachable: response too large: more than 1048576 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp pointed the state at the shared provider; this one points at the scripted provider and
    // trusts its certificate. The fresh state also keeps one case from leaking into the next.
    reset_auth({idp.base(), "zarn", "zarn-vorlix-native", "https://x.test/"}, idp.ca());
    world().agent.set_mode("record");
    // Without this, flow_reaches("error") could be satisfied by the error of the case before,
    // since it looks at the last state after the mark.
    rebase();
    zv::log::Capture log;
    c.script();
    auto reply = call("auth_begin_login");
    ASSERT_TRUE(reply.ok) << reply.data;
    const std::string address = json::parse(reply.data);
    // 200 says only that the redirect was accepted. The browser gets its page before the exchange
    // is decided, so the failure shows up in the flow and not here.
    EXPECT_EQ(deliver(address, "the-code"), 200);
    ASSERT_TRUE(flow_reaches("error"));
    const json last = flow_auth().back();
    EXPECT_TRUE(last["message"].get<std::string>().starts_with(c.message)) << last.dump();
    EXPECT_EQ(last["recoverable"], c.recoverable);
    // The screen change and the warning come after the flow's error.
    EXPECT_TRUE(eventually(
        [&] {
          auto s = screens();
          return !s.empty() && json::parse(s.back())["error"] == last["message"];
        },
        30s))
        << ::testing::PrintToString(screens());
    bool warned = false;
    // The log is read once and not polled, so this counts on the warning being written by the time
    // the screen change above is seen.
    for (const auto& w : log.messages(zv::log::Level::Warn)) {
      warned |= w.starts_with(c.warning);
      // Bounds the whole line, which a prefix check cannot do. The long 502 case comes to 49 bytes
      // of text, 1,024 of body and 3 for the ellipsis, 1,076 in all; the uncut body would exceed
      // 5,000.
      EXPECT_LE(w.size(), 1200u);
    }
    EXPECT_TRUE(warned) << ::testing::PrintToString(log.messages(zv::log::Level::Warn));
    EXPECT_TRUE(with_auth([](AuthManager& a) {
      return !a.access_token && !a.refresh_token && !a.user && !a.session_active &&
             !a.login_in_progress && !a.login_cancel;
    }));
    // The reason reaches the message once.
    const std::string message = last["message"];
    // The search starts at index 1 because the phrase may rightly open the message at index 0; a
    // hit further on would mean it was put in front twice.
    EXPECT_EQ(message.find("Token-Verifizierung fehlgeschlagen", 1), std::string::npos);
    // Takes the flow out of its error state, so the next start begins from logged_out as it does
    // after SetUp.
    world().core.flow->transition_auth(auth_flow::LoggedOut{});
  }

  // Nobody listening at the token endpoint.
  const zv::test::RefusingPort closed;
  const std::string gone = "https://127.0.0.1:" + std::to_string(closed.port());
  reset_auth({gone, "zarn", "zarn-vorlix-native", "https://x.test/"}, idp.ca());
  rebase();
  // The browser is still in record mode from the loop, as only SetUp resets it, so the redirect is
  // again delivered by hand.
  auto reply = call("auth_begin_login");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(deliver(json::parse(reply.data), "c"), 200);
  ASSERT_TRUE(flow_reaches("error"));
  EXPECT_TRUE(flow_auth().back()["message"].get<std::string>().starts_with(
      "Token-Endpoint nicht erreichbar: "));
  EXPECT_EQ(flow_auth().back()["recoverable"], true);
}

TEST_F(SignInTest, CancelWithThePageOpen) {
  world().agent.set_mode("record");
  auto reply = call("auth_begin_login");
  ASSERT_TRUE(reply.ok);
  // Drops the events of the start, so the lists below hold only what the cancel caused. The log
  // capture is opened after the start for the same reason: the count of two lines depends on it.
  rebase();
  zv::log::Capture log;
  auto cancelled = call("auth_cancel_login");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.data, "null");
  EXPECT_TRUE(port_refused(json::parse(reply.data)));
  EXPECT_EQ(flow_auth_states(), std::vector<std::string>{"logged_out"});
  EXPECT_EQ(screens(), std::vector<std::string>{R"({"screen":"login","error":null})"});
  EXPECT_TRUE(eventually([&] {
    return log.messages(zv::log::Level::Info).size() == 2;  // the command's line and the task's
  }));
  // Without a sign-in running: the same line and screen, no flow request.
  rebase();
  EXPECT_TRUE(call("auth_cancel_login").ok);
  EXPECT_TRUE(flow_auth_states().empty());
  EXPECT_EQ(screens(), std::vector<std::string>{R"({"screen":"login","error":null})"});
}

TEST_F(SignInTest, ACancelDuringTheExchangeDropsTheTokens) {
  FakeIdp idp;
  Gate gate;
  // Holds the provider's answer until the test opens the gate, which fixes the order: request
  // arrives, sign-in is cancelled, tokens come back.
  idp.script([&](const httplib::Request&) {
    gate.wait();
    return FakeIdp::Answer{200, idp.token_response("old@corp.test")};
  });
  reset_auth({idp.base(), "zarn", "zarn-vorlix-native", "https://x.test/"}, idp.ca());
  world().agent.set_mode("record");
  zv::log::Capture log;
  auto reply = call("auth_begin_login");
  ASSERT_TRUE(reply.ok);
  // The redirect is answered although the gate is still shut, so the page does not wait for the
  // tokens.
  EXPECT_EQ(deliver(json::parse(reply.data), "c"), 200);
  // The cancel must come after the request has reached the provider; earlier it would end the
  // attempt before any tokens were on their way.
  ASSERT_TRUE(gate.wait_until_waiting());
  EXPECT_TRUE(call("auth_cancel_login").ok);
  gate.open();
  // This line shows that the late task has run and given up. Checking for absent tokens before it
  // would prove nothing.
  EXPECT_TRUE(eventually([&] {
    return log.contains("[auth] PKCE cancelled during lock acquisition — skipping finalize");
  }));
  EXPECT_EQ(flow_auth_states(), (std::vector<std::string>{"authenticating", "logged_out"}));
  EXPECT_TRUE(with_auth([](AuthManager& a) { return !a.access_token && !a.session_active; }));
}

TEST_F(SignInTest, ASecondStartIsRefusedAndLeavesTheFirstAlone) {
  world().agent.set_mode("record");
  auto first = call("auth_begin_login");
  ASSERT_TRUE(first.ok);
  // Leaves the first start's events behind, so the empty lists below show that the refused start
  // announced nothing.
  rebase();
  auto second = call("auth_begin_login", {{"email", "a@b.c"}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.data, "Login already in progress");
  EXPECT_TRUE(since("flow:auth").empty());
  EXPECT_TRUE(screens().empty());
  // The first attempt still listens.
  auto redirect = zv::url::Url::parse(query_value(json::parse(first.data), "redirect_uri"));
  httplib::Client browser("127.0.0.1", *redirect->port());
  // A browser may ask for paths other than the callback. Such a request gets a 400 but must not
  // use up the attempt, which the last check confirms.
  auto favicon = browser.Get("/favicon.ico");
  ASSERT_TRUE(favicon);
  EXPECT_EQ(favicon->status, 400);
  EXPECT_TRUE(with_auth([](AuthManager& a) { return a.login_in_progress && a.login_cancel; }));
}

TEST_F(SignInTest, NoBrowserUndoesTheStart) {
  world().agent.remove_program();
  auto reply = call("auth_begin_login");
  // Put back before any check, because the browser program is shared by the tests of this process
  // and a failed ASSERT would leave the body early.
  world().agent.install_program();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.data, "Konnte Browser nicht öffnen: No such file or directory (os error 2)");
  EXPECT_TRUE(with_auth(
      [](AuthManager& a) { return !a.login_in_progress && !a.session_active && !a.login_cancel; }));
  // The flow had already announced the attempt when the browser failed to open, so a second event
  // has to take it back.
  ASSERT_EQ(flow_auth().size(), 2u);
  EXPECT_EQ(flow_auth_states(), (std::vector<std::string>{"authenticating", "logged_out"}));
  // The reply carries the error text instead of the address, so the address is taken from the flow
  // event.
  EXPECT_TRUE(port_refused(flow_auth()[0]["auth_url"]));
  EXPECT_TRUE(screens().empty());
  EXPECT_TRUE(since("vorlix:pkce-started").empty());
}

TEST_F(SignInTest, CancelThenANewStartKeepsTheAttemptsApart) {
  FakeIdp idp;
  Gate gate;
  idp.script([&](const httplib::Request& req) {
    // The code in the form tells the attempts apart: the exchange for "old" hangs on the gate
    // while the one for "new" is answered at once.
    if (req.get_param_value("code") == "old") {
      gate.wait();
      return FakeIdp::Answer{200, idp.token_response("old@corp.test")};
    }
    return FakeIdp::Answer{200, idp.token_response("new@corp.test")};
  });
  reset_auth({idp.base(), "zarn", "zarn-vorlix-native", "https://x.test/"}, idp.ca());
  world().agent.set_mode("record");
  auto first = call("auth_begin_login");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(deliver(json::parse(first.data), "old"), 200);
  ASSERT_TRUE(gate.wait_until_waiting());
  EXPECT_TRUE(call("auth_cancel_login").ok);
  // The first exchange is still hanging at this point; the cancel alone must be enough to allow a
  // new start.
  auto second = call("auth_begin_login");
  ASSERT_TRUE(second.ok) << second.data;
  EXPECT_EQ(deliver(json::parse(second.data), "new"), 200);
  ASSERT_TRUE(flow_reaches("authenticated"));
  // The second sign-in has to be complete, its screen included, before the gate opens; only then
  // would a change made by the old task show in the checks below.
  EXPECT_TRUE(eventually([&] {
    auto s = screens();
    return !s.empty() && json::parse(s.back())["user"]["email"] == "new@corp.test";
  }));
  gate.open();
  EXPECT_TRUE(eventually([&] { return idp.token_requests() == 2; }));
  std::this_thread::sleep_for(300ms);  // room for a stale task to do harm
  EXPECT_EQ(flow_auth_states(), (std::vector<std::string>{"authenticating", "logged_out",
                                                          "authenticating", "authenticated"}));
  EXPECT_EQ(with_auth([](AuthManager& a) { return a.user ? a.user->email : ""; }), "new@corp.test");
  EXPECT_TRUE(with_auth([](AuthManager& a) { return !a.login_in_progress && !a.login_cancel; }));
  EXPECT_EQ(json::parse(screens().back())["user"]["email"], "new@corp.test");
}

}  // namespace
}  // namespace vorlix::testing
