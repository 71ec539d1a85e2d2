// Tokens and key set from a real OpenID provider on loopback.
#include "tests/common/oidc_peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/http.hpp"
#include "platform/process.hpp"
#include "src/auth/auth.hpp"
#include "tests/auth/held_auth.hpp"
#include "tests/common/wait.hpp"

namespace {

// Gone, or a zombie that only waits to be reaped.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return !(stat >> pid_field >> name >> state) || state == "Z";
}

// A peer of a fixture that is never destroyed (the sign-in tests keep one
// for the life of their process) ends with the test process: run in a child
// of this program, which leaves it behind and ends at once.
TEST(OidcPeer, EndsWithATestProcessThatNeverDestroysIt) {
  if (std::getenv("ZV_LEAVE_A_PEER")) {
    auto* left = new zv::test::OidcPeer;  // never destroyed, by intent
    std::cout << "peer " << left->pid() << ' ' << left->dir() << std::endl;
    std::_Exit(0);
  }
  auto out = zv::platform::run_process(
      {.program = std::filesystem::read_symlink("/proc/self/exe").string(),
       .args = {"--gtest_filter=OidcPeer.EndsWithATestProcessThatNeverDestroysIt"},
       .extra_env = {{"ZV_LEAVE_A_PEER", "1"}},
       .time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(out.ok()) << out.error();
  const auto at = out->stdout_bytes.find("peer ");
  ASSERT_NE(at, std::string::npos) << out->stdout_bytes << out->stderr_bytes;
  std::istringstream line(out->stdout_bytes.substr(at + 5));
  pid_t peer = -1;
  std::string folder;
  line >> peer >> folder;
  ASSERT_GT(peer, 0);
  std::error_code ec;
  if (folder.starts_with("/tmp/zv-oidc-peer-")) std::filesystem::remove_all(folder, ec);
  EXPECT_TRUE(zv::test::wait_until([&] { return gone(peer); }, "the peer to end",
                                   std::chrono::seconds(20)));
  if (!gone(peer)) ::kill(peer, SIGKILL);
}

TEST(OidcPeer, AccessTokenOfARealSignInVerifiesAgainstTheRealmKeySet) {
  zv::test::OidcPeer peer;
  vorlix::auth::AuthOptions options;
  options.http.extra_ca_pem = peer.ca_pem();
  zv::test::HeldAuth auth(vorlix::state::KeycloakConfig{peer.base_url(), "zarn",
                                                        "zarn-vorlix-native", "https://x.test/"},
                          options);
  ASSERT_EQ(auth->issuer, peer.issuer());

  auto signed_in =
      auth->http.send(zv::http::Request::get(peer.base_url() + zv::test::OidcPeer::kSignInPath));
  ASSERT_TRUE(signed_in.ok()) << signed_in.failure().message;
  ASSERT_TRUE(signed_in->is_success()) << signed_in->body;
  auto tokens = vorlix::auth::read_token_response(signed_in->body);
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_TRUE(tokens->id_token.has_value());
  EXPECT_EQ(tokens->expires_in, 300u);

  auto user =
      zv::async::block_on(vorlix::auth::verify_with_cached_jwks(auth.guard, tokens->access_token));
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(*user, (vorlix::state::UserInfo{"alice",
                                            "Alice Example",
                                            "alice@corp.test",
                                            {"vpn-access", "ssh-access"},
                                            {"rdp1.corp.test"},
                                            {"https://wiki.corp.test"},
                                            {}}));
  // The realm publishes RSA, EC and OKP keys; the cache holds them all.
  {
    auto guard = zv::async::block_on(auth->jwks->mutex.lock());
    ASSERT_EQ(auth->jwks->cache.keys.size(), 3u);
    EXPECT_EQ(auth->jwks->cache.keys[1].crv, "P-256");
  }
  auth->access_token = tokens->access_token;
  EXPECT_EQ(vorlix::auth::current_acr(auth.guard), 2);

  // A token of another realm's client is refused on its authorised party.
  zv::test::HeldAuth other(
      vorlix::state::KeycloakConfig{peer.base_url(), "zarn", "other-client", "https://x.test/"},
      options);
  auto refused =
      zv::async::block_on(vorlix::auth::verify_with_cached_jwks(other.guard, tokens->access_token));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "JWT azp mismatch: expected 'other-client', got 'zarn-vorlix-native'");
}

}  // namespace
