// Sign-in, refresh, key rotation and logout against a second real provider
// that nobody here wrote (glewlwyd, tests/peers/glewlwyd-peer.mjs): the
// standard answers that differ from the first provider's are taken as
// they come. Its access tokens name their client in client_id (no azp), its
// refresh answers bring a new refresh token only with rotation on.
#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "base/log.hpp"
#include "src/auth/login.hpp"
#include "src/auth/logout.hpp"
#include "src/auth/refresh.hpp"
#include "src/vpn/vpn.hpp"
#include "tests/auth/signin_fixture.hpp"
#include "tests/common/glewlwyd_peer.hpp"

namespace vorlix::testing {
namespace {

// This program's sign-in world runs against glewlwyd.
const bool kProvider = [] {
  sign_in_provider = [] { return std::make_unique<zv::test::GlewlwydPeer>(); };
  return true;
}();

json jwt_part(const std::string& token, int part) {
  std::size_t from = 0;
  for (int i = 0; i < part; ++i) from = token.find('.', from) + 1;
  auto bytes = zv::base64url_decode(token.substr(from, token.find('.', from) - from));
  return bytes ? json::parse(*bytes, nullptr, false) : json();
}

class Glewlwyd : public SignInTest {
 protected:
  void SetUp() override {
    if (const std::string missing = zv::test::GlewlwydPeer::missing(); !missing.empty())
      GTEST_SKIP() << "glewlwyd is not installed here (missing: " << missing
                   << "); scripts/install-deps.sh installs it";
    SignInTest::SetUp();
    // Every test starts from the provider's defaults.
    signing("RS256");
    post_ok("/peer/refresh-rotation?on=0");
  }
  void TearDown() override {
    if (!IsSkipped()) SignInTest::TearDown();
  }

  void post_ok(const std::string& path) {
    auto r = world().client.send(zv::http::Request::post(world().peer.base_url() + path));
    ASSERT_TRUE(r.ok()) << r.failure().message;
    ASSERT_TRUE(r->is_success()) << path << ": " << r->status << " " << r->body;
  }
  std::string kid_of(const std::string& path) {
    auto r = world().client.send(zv::http::Request::post(world().peer.base_url() + path));
    if (!r.ok() || !r->is_success()) return {};
    return json::parse(r->body).value("kid", "");
  }
  void signing(const std::string& alg) { post_ok("/peer/signing?alg=" + alg); }

  zv::async::Duration cycle() {
    auto& c = world().core;
    return block_on(run_refresh_cycle(c.run->handle(), c.auth,
                                      [vpn = c.vpn] { return disconnect_shared_vpn(vpn); }));
  }
  // Due now: the watcher's next cycle refreshes.
  void expire() {
    with_auth([](AuthManager& a) { return *(a.expires_at = now_ms(a)); });
  }
  struct Held {
    std::string access, refresh, id;
  };
  Held held() {
    return with_auth([](AuthManager& a) {
      return Held{a.access_token.value_or(""), a.refresh_token.value_or(""),
                  a.id_token.value_or("")};
    });
  }
  // The refresh grant as the client sends it, straight to the provider.
  int refresh_status(const std::string& refresh_token) {
    auto r = world().client.send(
        zv::http::Request::post(world().peer.issuer() + "/protocol/openid-connect/token")
            .form({{"grant_type", "refresh_token"},
                   {"client_id", "zarn-vorlix-native"},
                   {"refresh_token", refresh_token}}));
    return r.ok() ? r->status : -1;
  }
};

class GlewlwydSigning : public Glewlwyd, public ::testing::WithParamInterface<std::string> {};

TEST_P(GlewlwydSigning, SignsInThroughTheBrowserWithAnAccessTokenThatNamesItsClient) {
  signing(GetParam());
  zv::log::Capture log;
  sign_in();
  const Held tokens = held();
  const json header = jwt_part(tokens.access, 0), claims = jwt_part(tokens.access, 1);
  EXPECT_EQ(header["alg"], GetParam());
  // RFC 9068: the client in client_id, no azp.
  EXPECT_EQ(claims["client_id"], "zarn-vorlix-native");
  EXPECT_FALSE(claims.contains("azp"));
  EXPECT_EQ(claims["iss"], world().peer.issuer());
  const auto user = with_auth([](AuthManager& a) { return *a.user; });
  EXPECT_EQ(user.email, zv::test::GlewlwydPeer::kEmail);
  EXPECT_EQ(user.name, zv::test::GlewlwydPeer::kName);
  EXPECT_FALSE(user.sub.empty());
  EXPECT_TRUE(user.groups.empty());  // it cannot write lists: none are asked of it
  EXPECT_FALSE(tokens.refresh.empty());
  EXPECT_FALSE(tokens.id.empty());
  EXPECT_TRUE(log.messages(zv::log::Level::Error).empty())
      << ::testing::PrintToString(log.messages(zv::log::Level::Error));
  // The code grant carried PKCE and the client's own loopback address.
  const json requests = world().requests();
  ASSERT_FALSE(requests.empty());
  const std::string body = requests[0]["body"];
  EXPECT_NE(body.find("grant_type=authorization_code&"), std::string::npos) << body;
  EXPECT_NE(body.find("&code_verifier="), std::string::npos) << body;
  EXPECT_NE(body.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << body;
}

INSTANTIATE_TEST_SUITE_P(EachAlgorithm, GlewlwydSigning,
                         ::testing::Values("RS256", "ES256", "EdDSA"));

// Rotation off (its default): the answer has no refresh token, the held one
// goes on working, and the session outlasts its first access tokens.
TEST_F(Glewlwyd, RefreshWithoutANewRefreshTokenKeepsTheHeldOne) {
  sign_in();
  const Held first = held();
  zv::log::Capture log;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    world().post("/peer/requests/clear");
    expire();
    EXPECT_EQ(cycle(), 30s);
    const json requests = world().requests();
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_EQ(requests[0]["body"], "grant_type=refresh_token&client_id=zarn-vorlix-native&" +
                                       zv::url::form_urlencode({{"refresh_token", first.refresh}}));
  }
  const Held now = held();
  EXPECT_NE(now.access, first.access);
  EXPECT_EQ(now.refresh, first.refresh);
  EXPECT_EQ(now.id, first.id);
  EXPECT_TRUE(log.messages(zv::log::Level::Warn).empty())
      << ::testing::PrintToString(log.messages(zv::log::Level::Warn));
  EXPECT_TRUE(with_auth([](AuthManager& a) {
    return a.session_active && a.user && a.refresh_failures == 0 &&
           *a.expires_at > now_ms(a) + 240'000;
  }));
  EXPECT_EQ(flow_auth_states().back(), "authenticated");
}

TEST_F(Glewlwyd, RefreshWithRotationTakesTheNewRefreshToken) {
  post_ok("/peer/refresh-rotation?on=1");
  sign_in();
  const Held first = held();
  expire();
  EXPECT_EQ(cycle(), 30s);
  const Held second = held();
  EXPECT_NE(second.refresh, first.refresh);
  EXPECT_NE(second.access, first.access);
  EXPECT_EQ(second.id, first.id);  // no new ID token on a refresh
  expire();
  EXPECT_EQ(cycle(), 30s);
  EXPECT_NE(held().refresh, second.refresh);
  // The rotated-out tokens are used up.
  EXPECT_EQ(refresh_status(first.refresh), 400);
  EXPECT_TRUE(with_auth([](AuthManager& a) { return a.session_active && a.user.has_value(); }));
}

// A new signing key with a new kid: the next token names a key the cache
// does not hold, the key set is fetched again and the refresh goes through.
TEST_F(Glewlwyd, ASigningKeyRotationIsFollowed) {
  // A monotonic clock the test moves past the key set's 6-second fetch gap.
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
  AuthClocks clocks;
  clocks.monotonic = [ahead] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load());
  };
  reset_auth(peer_keycloak(), world().peer.ca_pem(), clocks);
  sign_in();
  const std::string old_kid = jwt_part(held().access, 0)["kid"];
  const std::string kid = kid_of("/peer/rotate?alg=ES256");
  ASSERT_FALSE(kid.empty());
  ASSERT_NE(kid, old_kid);
  zv::log::Capture log;
  ahead->store(7000);
  expire();
  cycle();
  ASSERT_TRUE(with_auth([](AuthManager& a) { return a.access_token.has_value(); }))
      << ::testing::PrintToString(log.messages(zv::log::Level::Warn))
      << ::testing::PrintToString(log.messages(zv::log::Level::Error));
  EXPECT_EQ(jwt_part(held().access, 0)["kid"], kid);
  EXPECT_TRUE(log.messages(zv::log::Level::Warn).empty())
      << ::testing::PrintToString(log.messages(zv::log::Level::Warn));
  auto& auth = *world().core.auth;
  std::vector<std::string> kids;
  block_on([](SharedAuth& shared, std::vector<std::string>& out) -> Task<void> {
    auto locked = co_await shared.lock();
    auto guard = co_await locked->jwks->mutex.lock();
    for (const auto& k : locked->jwks->cache.keys) out.push_back(k.kid.value_or(""));
  }(auth, kids));
  EXPECT_EQ(kids.front(), kid);
  EXPECT_NE(std::find(kids.begin(), kids.end(), old_kid), kids.end());  // still published
}

TEST_F(Glewlwyd, LogoutEndsTheProviderSessionAndRevokesTheRefreshToken) {
  sign_in();
  const Held tokens = held();
  world().post("/peer/requests/clear");
  rebase();
  zv::log::Capture log;
  EXPECT_EQ(call("logout").data, "null");
  EXPECT_TRUE(log.contains("[auth] Keycloak session invalidated"));
  EXPECT_TRUE(log.contains("[auth] Refresh token revoked"));
  EXPECT_TRUE(log.messages(zv::log::Level::Warn).empty())
      << ::testing::PrintToString(log.messages(zv::log::Level::Warn));
  const json requests = world().requests();
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], "logout");
  EXPECT_EQ(requests[1]["path"], "revoke");
  EXPECT_EQ(refresh_status(tokens.refresh), 400);
  EXPECT_TRUE(with_auth([](AuthManager& a) { return !a.access_token && !a.session_active; }));
  // The browser's own logout at the provider ends at the post-logout address.
  ASSERT_TRUE(world().agent.wait_for_finished_runs(2));
  const auto hops = world().agent.hops();
  EXPECT_EQ(hops.back().event, "final");
  EXPECT_TRUE(hops.back().url.starts_with(world().peer.logged_out_url())) << hops.back().url;
  auto sessions = world().client.send(
      zv::http::Request::get(world().peer.base_url() + "/peer/sessions?email=alice@corp.test"));
  ASSERT_TRUE(sessions.ok());
  EXPECT_EQ(json::parse(sessions->body)["open"], 0);
}

}  // namespace
}  // namespace vorlix::testing
