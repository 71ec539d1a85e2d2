// The security snapshot and the sign-in diagnostics, through the page and
// on their own, with the state set directly and the pipe client against the
// scripted service.
#include "src/support/security.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "build_info.hpp"
#include "src/auth/dpop.hpp"
#include "tests/common/minisign_tool.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/update_peer.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using vorlix::testing::UpdatePeer;
using zv::async::block_on;

// Joins a header, the encoded claims and a fixed third part that is not computed from them. It
// suits these tests because the snapshot and the diagnostics read the claims of the held token
// without rejecting it for its signature.
std::string unsigned_token(const nlohmann::json& claims) {
  return zv::base64url_encode(R"({"alg":"none"})") + "." + zv::base64url_encode(claims.dump()) +
         ".c2ln";
}

// Hashes the file separately from the code under test, to give an expected value.
std::string sha256_hex_of_file(const fs::path& path) {
  return zv::crypto::to_hex(zv::crypto::sha256(zv::test::read_file(path)));
}

// Each test has its own peer, changes the sign-in state through with_auth and reads the result
// back through the page's calls.
class Security : public ::testing::Test {
 protected:
  template <class F>
  void with_auth(F&& change) {
    // The change runs while the lock is held. Passing it by reference works because block_on
    // returns only after the coroutine has finished.
    block_on([](std::shared_ptr<vorlix::auth::SharedAuth> auth, F& f) -> zv::async::Task<void> {
      auto a = co_await auth->lock();
      f(*a);
    }(peer.auth, change));
  }
  ordered_json snapshot() {
    auto reply = peer.backend->call("security_snapshot");
    EXPECT_TRUE(reply.ok) << reply.data;
    return ordered_json::parse(reply.data);
  }

  UpdatePeer peer;
};

TEST_F(Security, BeforeSignInTheSnapshotIsCompleteWithNulls) {
  auto thumbprint = vorlix::auth::dpop_jwk_thumbprint();
  ASSERT_TRUE(thumbprint.ok());
  // A SHA-256 digest has 32 bytes, which is 43 characters in base64url without padding.
  ASSERT_EQ(thumbprint->size(), 43u);
  // Pins the policy's length, so an edit to the policy text that changes it fails here as well as
  // changing the digest.
  ASSERT_EQ(vorlix::context::PRODUCTION_CSP.size(), 290u);
  const std::string build_id = std::to_string(vorlix::build_info::BUILD_INSTANT);
  ASSERT_EQ(build_id.size(), 10u);

  // The reply is compared as text, so a field that is added, renamed or moved fails the test. The
  // backend runs in this process, which makes /proc/self/exe the program whose hash is expected.
  const std::string expected =
      R"({"loginMode":"pkce","clientId":"zarn-vorlix-native","acrCurrent":null,)"
      R"("tokenExpiresIn":null,"refreshRotationEnabled":true,"dpopActive":true,)"
      R"("dpopKeyThumbprint":")" +
      *thumbprint +
      R"(","dpopMode":"fail-closed","vpnState":"disconnected","leaseId":null,)"
      R"("serviceHeartbeatOk":false,"binaryHash":")" +
      sha256_hex_of_file("/proc/self/exe") + R"(","buildId":")" + build_id + R"(","cspDigest":")" +
      zv::crypto::to_hex(zv::crypto::sha256(vorlix::context::PRODUCTION_CSP)) + R"("})";
  EXPECT_EQ(peer.backend->call("security_snapshot"), (zv::shell::CallReply{true, expected}));
}

TEST_F(Security, TokenExpiryInWholeSecondsAndTheHeldAcr) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Case {
    std::uint64_t expiry_ms;
    std::int64_t now_ms;
    std::int64_t expires_in;
  };
  // Both times are cut to whole seconds before the subtraction. In the third row the gap is
  // 299,001 ms, which would give 299 if subtracted first, but 1,700,000,300 minus 1,700,000,000
  // gives 300. A token past its expiry gives a negative number, not zero.
  const Case cases[] = {
      {1'700'000'300'000, 1'700'000'000'000, 300}, {1'700'000'300'999, 1'700'000'000'000, 300},
      {1'700'000'300'000, 1'700'000'000'999, 300}, {1'699'999'995'000, 1'700'000'000'000, -5},
      {0, 1'700'000'000'000, -1'700'000'000},
  };
  for (const Case& c : cases) {
    with_auth([&](vorlix::auth::AuthManager& a) {
      a.expires_at = c.expiry_ms;
      // The replaced clock stays in the manager after this round, so it holds its own copy of the
      // time instead of a reference to the row.
      a.clocks.wall = [now = c.now_ms] { return system_clock::time_point(milliseconds(now)); };
      a.access_token = unsigned_token({{"acr", "2"}});
    });
    const auto s = snapshot();
    EXPECT_EQ(s["tokenExpiresIn"], c.expires_in) << c.expiry_ms << " at " << c.now_ms;
    EXPECT_EQ(s["acrCurrent"], 2);
  }
  // The claim is read only as a string: "2" above became the number 2, while a numeric 2 gives
  // null.
  with_auth([](vorlix::auth::AuthManager& a) { a.access_token = unsigned_token({{"acr", 2}}); });
  EXPECT_TRUE(snapshot()["acrCurrent"].is_null());
}

TEST_F(Security, LeaseAndHeartbeatWhileThePipeLastsAndNotAfter) {
  const zv::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  {
    zv::fake::FakeService service(dir + "/service.sock");
    peer.use_service(service.path());
    // Takes the client out under the tunnel's lock and lets the lock go when the coroutine ends,
    // so the calls below do not run while holding it.
    std::shared_ptr<vorlix::pipe::VpnIpcClient> ipc =
        block_on([](std::shared_ptr<vorlix::vpn::SharedVpn> v)
                     -> zv::async::Task<std::shared_ptr<vorlix::pipe::VpnIpcClient>> {
          auto locked = co_await v->lock();
          co_return locked->ipc;
        }(peer.vpn));
    // The pipe has to be connected before the hello, whose answer carries the lease that the
    // snapshot must show.
    ASSERT_TRUE(block_on(ipc->connect_pipe()).ok());
    auto hello = block_on(ipc->send_hello());
    ASSERT_TRUE(hello.ok()) << hello.failure().message;

    auto s = snapshot();
    EXPECT_EQ(s["leaseId"], hello->lease_id);
    EXPECT_EQ(s["serviceHeartbeatOk"], true);

    // The service ends the connection and the client notices in its own time, so the test polls
    // before looking at the snapshot again. The deadline turns a missed close into a failure
    // instead of a hang.
    service.close_connection();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (block_on(ipc->is_connected()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(block_on(ipc->is_connected())) << "the pipe did not end";
    s = snapshot();
    EXPECT_TRUE(s["leaseId"].is_null());
    EXPECT_EQ(s["serviceHeartbeatOk"], false);
  }
}

TEST(SecurityHash, AFileIsHashedOnceAndKeptEvenWhenUnreadable) {
  const zv::test::TempDir tmp;
  const fs::path dir = tmp.path();
  zv::async::Runtime runtime;
  const fs::path file = dir / "program";
  std::string content(300'000, 'x');
  std::ofstream(file, std::ios::binary) << content;

  vorlix::support::FileHashCell cell(file);
  // Overlapping first calls share the one result.
  std::vector<std::future<std::string>> calls;
  // The async policy gives each call its own thread, so several can arrive before the first result
  // is ready.
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&cell] { return block_on(cell.get()); }));
  const std::string first = zv::crypto::to_hex(zv::crypto::sha256(content));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.get(), first);
  }
  // The file's hash is different from here on, so an equal result below has to come from the cell
  // and not from a second read.
  std::ofstream(file, std::ios::binary | std::ios::app) << "changed";
  EXPECT_EQ(block_on(cell.get()), first);

  vorlix::support::FileHashCell missing(dir / "absent");
  EXPECT_EQ(block_on(missing.get()), "unknown");
  // The failure is kept like a result: creating the file after the first call does not change
  // "unknown".
  std::ofstream(dir / "absent") << "now there";
  EXPECT_EQ(block_on(missing.get()), "unknown");
}

TEST_F(Security, SignInDiagnosticsFromTheHeldToken) {
  // This part does not depend on the token, so each row lists only what follows it.
  const std::string fixed =
      R"({"keycloakUrl":"https://sso.velto.cloud","realm":"velto","clientId":"zarn-vorlix-native",)"
      R"("redirectUri":"https://vpn.velto.cloud/vorlix/callback",)"
      R"("expectedIssuer":"https://sso.velto.cloud/realms/velto",)";
  struct Case {
    const char* name;
    std::optional<nlohmann::json> claims;
    std::string rest;
  };
  // The lifetime needs both times, so "iat" alone leaves it null. With "exp" before "iat" the
  // difference is -300 and the reply says 0. The rows with a token still report "authenticated" as
  // false, because holding a token is not enough for it.
  const Case cases[] = {
      {"before sign-in", std::nullopt,
       R"("authenticated":false,"hasRefreshToken":false,"sub":null,"email":null,"iat":null,)"
       R"("exp":null,"iss":null,"azp":null,"jwtLifetimeSeconds":null,"groupCount":null})"},
      {"iat only", nlohmann::json{{"iat", 1700000000}},
       R"("authenticated":false,"hasRefreshToken":false,"sub":null,"email":null,)"
       R"("iat":1700000000,"exp":null,"iss":null,"azp":null,"jwtLifetimeSeconds":null,)"
       R"("groupCount":null})"},
      {"exp before iat", nlohmann::json{{"iat", 1700000300}, {"exp", 1700000000}, {"azp", "x"}},
       R"("authenticated":false,"hasRefreshToken":false,"sub":null,"email":null,)"
       R"("iat":1700000300,"exp":1700000000,"iss":null,"azp":"x","jwtLifetimeSeconds":0,)"
       R"("groupCount":null})"},
  };
  for (const Case& c : cases) {
    // The token is cleared in the row without claims, so a row does not depend on the one before
    // it.
    with_auth([&](vorlix::auth::AuthManager& a) {
      if (c.claims)
        a.access_token = unsigned_token(*c.claims);
      else
        a.access_token.reset();
    });
    EXPECT_EQ(peer.backend->call("get_auth_diag"), (zv::shell::CallReply{true, fixed + c.rest}))
        << c.name;
  }
}

}  // namespace
