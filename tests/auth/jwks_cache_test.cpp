#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "src/auth/auth.hpp"
#include "tests/auth/held_auth.hpp"
#include "tests/common/jwt_forge.hpp"
#include "tests/common/peak_memory.hpp"
#include "tests/common/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zv::test::SigningKey;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr char kCerts[] = "/realms/zarn/protocol/openid-connect/certs";

// The realm's key-set endpoint over HTTPS, with a scripted answer and a count.
class FakeKeySet {
 public:
  FakeKeySet() : tls_(std::make_unique<zv::test::TlsServer>(pki_)) {
    tls_->server().Get(kCerts, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_);
      ++requests_;
      res.status = status_;
      if (cut_) {
        // The head promises more than the connection then carries.
        res.set_content_provider(body_.size() + 100, "application/json",
                                 [body = body_](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;
                                 });
        return;
      }
      res.set_content(body_, "application/json");
    });
    tls_->server().set_keep_alive_max_count(1);  // so that going down is immediate
    tls_->start();
    base_ = tls_->base_url();
  }
  void answer(int status, std::string body, bool cut = false) {
    std::lock_guard lock(m_);
    status_ = status, body_ = std::move(body), cut_ = cut;
  }
  int requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  void go_down() { tls_.reset(); }  // the port then refuses connections
  const std::string& base() const { return base_; }
  const std::string& ca() const { return pki_.ca_pem(); }

 private:
  zv::test::TestPki pki_;
  std::unique_ptr<zv::test::TlsServer> tls_;
  std::string base_;
  std::mutex m_;
  int requests_ = 0;
  int status_ = 200;
  bool cut_ = false;
  std::string body_ = R"({"keys":[]})";
};

class JwksCacheTest : public ::testing::Test {
 protected:
  JwksCacheTest()
      : auth(vorlix::state::KeycloakConfig{idp.base(), "zarn", "zarn-vorlix-native",
                                           "https://x.test/"},
             options()) {}

  vorlix::auth::AuthOptions options() const {
    vorlix::auth::AuthOptions options;
    options.http.extra_ca_pem = idp.ca();
    options.clocks.wall = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    };
    options.clocks.monotonic = [t = now] { return *t; };
    return options;
  }

  static json jwk(const SigningKey& key, const std::string& kid) {
    json k = key.public_jwk();
    k["kid"] = kid;
    return k;
  }
  static std::string key_set(std::initializer_list<json> keys) {
    json list = json::array();
    for (const auto& k : keys) list.push_back(k);
    return json{{"keys", list}}.dump();
  }
  std::string token(const SigningKey& key, const std::string& kid) {
    return key.sign({{"kid", kid}}, {{"iss", auth->issuer},
                                     {"exp", kNow + 300},
                                     {"sub", "u"},
                                     {"email", "u@corp.test"},
                                     {"azp", "zarn-vorlix-native"}});
  }
  zv::Result<vorlix::state::UserInfo> verify(const std::string& t) {
    return zv::async::block_on(vorlix::auth::verify_with_cached_jwks(auth.guard, t));
  }
  void advance(std::chrono::steady_clock::duration d) { *now += d; }

  FakeKeySet idp;
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
  zv::test::HeldAuth auth;
  SigningKey a = SigningKey::generate("ES256");
  SigningKey b = SigningKey::generate("ES256");
};

// Fetched ahead (at the start of a sign-in), the key set serves the
// verification that follows without a fetch of its own; a set still fresh is
// not fetched ahead; a failed fetch ahead leaves the verification to try for
// itself, with the text it would have given without it.
TEST_F(JwksCacheTest, AKeySetFetchedAheadServesTheNextVerification) {
  auto prefetch = [&] { zv::async::block_on(vorlix::auth::prefetch_jwks(auth.guard)); };
  idp.answer(500, "down");
  prefetch();
  EXPECT_EQ(idp.requests(), 1);
  idp.answer(200, key_set({jwk(a, "a")}));
  ASSERT_TRUE(verify(token(a, "a")).ok()) << "the failed fetch ahead held the verification off";
  EXPECT_EQ(idp.requests(), 2);

  advance(60min);  // due again
  prefetch();
  EXPECT_EQ(idp.requests(), 3);
  ASSERT_TRUE(verify(token(a, "a")).ok());
  EXPECT_EQ(idp.requests(), 3) << "the verification fetched again";
  advance(10min);
  prefetch();
  EXPECT_EQ(idp.requests(), 3) << "a fresh set was fetched ahead";
}

TEST_F(JwksCacheTest, FetchesAtFirstUseOnly) {
  idp.answer(200, key_set({jwk(a, "a")}));
  ASSERT_TRUE(verify(token(a, "a")).ok());
  EXPECT_EQ(idp.requests(), 1);
  advance(59min);
  ASSERT_TRUE(verify(token(a, "a")).ok());
  EXPECT_EQ(idp.requests(), 1);
  advance(1min);  // 3600 s: stale, fetched again
  ASSERT_TRUE(verify(token(a, "a")).ok());
  EXPECT_EQ(idp.requests(), 2);
}

TEST_F(JwksCacheTest, UnknownKidFetchesOncePerAttemptGap) {
  idp.answer(200, key_set({jwk(a, "a")}));
  ASSERT_TRUE(verify(token(a, "a")).ok());
  idp.answer(200, key_set({jwk(a, "a"), jwk(b, "b")}));
  advance(1s);
  // Within 6 s of the first attempt: no request, judged on the cached keys.
  auto early = verify(token(b, "b"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "No matching JWKS signing key found");
  advance(5s);  // exactly 6 s: still too soon
  EXPECT_FALSE(verify(token(b, "b")).ok());
  EXPECT_EQ(idp.requests(), 1);

  advance(1ms);
  ASSERT_TRUE(verify(token(b, "b")).ok());
  EXPECT_EQ(idp.requests(), 2);
  auto again = verify(token(b, "c"));  // another unknown kid, inside the new gap
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No matching JWKS signing key found");
  EXPECT_EQ(idp.requests(), 2);
}

TEST_F(JwksCacheTest, GraceWindowWhileTheProviderIsDown) {
  idp.answer(200, key_set({jwk(a, "a")}));
  ASSERT_TRUE(verify(token(a, "a")).ok());
  idp.go_down();

  zv::log::Capture log;
  advance(90min);
  auto stale = verify(token(a, "a"));
  ASSERT_TRUE(stale.ok()) << stale.error();
  auto warnings = log.messages(zv::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[auth] JWKS refresh failed, using cached keys within grace window: "
                              "JWKS fetch failed: connection failed: ",
                              0),
            0u)
      << warnings[0];

  advance(7201s - 90min);
  auto expired = verify(token(a, "a"));
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(
      expired.error().rfind(
          "JWKS refresh failed and cache hard-expired: JWKS fetch failed: connection failed: ", 0),
      0u)
      << expired.error();
}

TEST_F(JwksCacheTest, AnyStatusWithAKeySetReplacesTheCache) {
  idp.answer(200, key_set({jwk(a, "a")}));
  ASSERT_TRUE(verify(token(a, "a")).ok());
  advance(7s);
  idp.answer(500, key_set({jwk(b, "b")}));
  ASSERT_TRUE(verify(token(b, "b")).ok());
  EXPECT_EQ(idp.requests(), 2);
  // Replaced whole: key a is gone.
  auto old = verify(token(a, "a"));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error(), "No matching JWKS signing key found");
}

TEST_F(JwksCacheTest, FailedFirstFetchThenRateLimited) {
  idp.answer(500, "<html>Internal Server Error</html>");
  auto first = verify(token(a, "a"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(
      first.error().rfind("JWKS refresh failed and cache hard-expired: JWKS parse failed: ", 0), 0u)
      << first.error();
  auto second = verify(token(a, "a"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "JWKS refresh rate-limited and cache hard-expired");
  EXPECT_EQ(idp.requests(), 1);
}

TEST_F(JwksCacheTest, ABodyBrokenOffAfterTheHeadIsUnreadableNotUnfetched) {
  idp.answer(200, R"({"keys":[)", /*cut=*/true);
  auto cut = verify(token(a, "a"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("JWKS refresh failed and cache hard-expired: JWKS parse failed: ", 0),
            0u)
      << cut.error();
  EXPECT_EQ(idp.requests(), 1);
  // No head at all stays a failed fetch.
  idp.go_down();
  advance(7s);
  auto down = verify(token(a, "a"));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(
      down.error().rfind("JWKS refresh failed and cache hard-expired: JWKS fetch failed: ", 0), 0u)
      << down.error();
}

TEST_F(JwksCacheTest, AKeySetOverOneMebibyteIsNotFetched) {
  // A valid key set padded past the limit: refused as it arrives.
  json padded = json::parse(key_set({jwk(a, "a")}));
  padded["padding"] = std::string(3 * vorlix::auth::kIdpBodyLimit, ' ');
  idp.answer(200, padded.dump());
  const long before = zv::test::peak_rss_kib();
  auto big = verify(token(a, "a"));
  zv::test::print_peak_growth("a 3 MiB key set", before);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(),
            "JWKS refresh failed and cache hard-expired: JWKS fetch failed: response too large: "
            "more than 1048576 bytes");
}

TEST_F(JwksCacheTest, OneForcedRefreshAfterAFailureOnCachedKeys) {
  idp.answer(200, key_set({jwk(a, "k")}));
  ASSERT_TRUE(verify(token(a, "k")).ok());

  // The realm rotated to key b under the same kid.
  idp.answer(200, key_set({jwk(b, "k")}));
  advance(7s);
  zv::log::Capture log;
  auto rotated = verify(token(b, "k"));
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_EQ(idp.requests(), 2);
  ASSERT_EQ(log.messages(zv::log::Level::Warn).size(), 1u);
  EXPECT_EQ(log.messages(zv::log::Level::Warn)[0],
            "[auth] JWKS verify failed on cached keys, forcing refresh: "
            "JWT verification failed: invalid signature");

  // After a refresh that the kid asked for, a failure is final.
  advance(7s);
  json enc = jwk(a, "e");
  enc["use"] = "enc";
  idp.answer(200, key_set({jwk(b, "k"), enc}));
  auto unknown = verify(token(a, "x"));
  EXPECT_EQ(unknown.error(), "No matching JWKS signing key found");
  EXPECT_EQ(idp.requests(), 3);

  // A kid held only by an encryption key asks for no fetch; the failure on the
  // cached keys brings one forced refresh and one retry.
  advance(7s);
  auto encryption = verify(token(a, "e"));
  ASSERT_FALSE(encryption.ok());
  EXPECT_EQ(encryption.error(), "No matching JWKS signing key found");
  EXPECT_EQ(idp.requests(), 4);
}

TEST_F(JwksCacheTest, AnEmptyKeySetEmptiesTheCache) {
  idp.answer(200, key_set({jwk(a, "a")}));
  ASSERT_TRUE(verify(token(a, "a")).ok());
  advance(7s);
  idp.answer(200, R"({"keys":[]})");
  auto gone = verify(token(a, "b"));  // unknown kid: fetched, now empty
  EXPECT_EQ(gone.error(), "No matching JWKS signing key found");
  auto still = verify(token(a, "a"));  // empty list: refresh first, rate-limited
  EXPECT_EQ(still.error(), "No matching JWKS signing key found");
  EXPECT_EQ(idp.requests(), 2);
}

}  // namespace
