/*
 * Creates DPoP proofs, splits them into header, claims and signature, and checks each part along
 * with the signature over them. Most tests pass a fixed time, which makes iat and the first half
 * of jti predictable; the header test uses the entry point that takes no time. Proofs made in one
 * process must share a key, and the reported thumbprint must belong to that key.
 */
#include "src/auth/dpop.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "tests/common/dpop_check.hpp"

namespace {

using namespace std::chrono_literals;

using Proof = zv::test::DpopProof;

Proof split(const std::string& proof) { return zv::test::split_dpop_proof(proof); }

// Keys come back in the object's own order, so comparing the list checks the order as well as the
// presence of each claim.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

bool openssl_verifies(const Proof& p) { return zv::test::dpop_signature_verifies(p); }

TEST(Dpop, ProofLayoutAndSignature) {
  const auto now = std::chrono::system_clock::time_point(1'700'000'123s);
  auto made = vorlix::auth::create_dpop_proof_at("POST", "https://API.example.test/ccd/push/",
                                                 "tok-1", now);
  ASSERT_TRUE(made.ok()) << made.error();
  const Proof p = split(*made);

  const std::string x = p.header["jwk"]["x"], y = p.header["jwk"]["y"];
  // A P-256 coordinate is 32 bytes, which is 43 base64url characters without padding. A shorter
  // value would mean that leading zero bytes were dropped.
  EXPECT_EQ(x.size(), 43u);
  EXPECT_EQ(y.size(), 43u);
  EXPECT_EQ(p.header_text, R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" + x +
                               R"(","y":")" + y + R"("},"typ":"dpop+jwt"})");
  EXPECT_EQ(keys_of(p.claims), (std::vector<std::string>{"ath", "htm", "htu", "iat", "jti"}));
  EXPECT_EQ(p.claims["ath"], zv::base64url_encode(zv::crypto::sha256("tok-1")));
  EXPECT_EQ(p.claims["htm"], "POST");
  // The URL is kept as passed, with its upper-case host letters and trailing slash.
  EXPECT_EQ(p.claims["htu"], "https://API.example.test/ccd/push/");
  EXPECT_EQ(p.claims["iat"], 1'700'000'123);
  // jti starts with the time in seconds as 16 hex digits: 1700000123 is 6553f17b, padded with
  // zeros on the left. Sixteen more hex digits follow.
  EXPECT_TRUE(std::regex_match(p.claims["jti"].get<std::string>(),
                               std::regex("000000006553f17b[0-9a-f]{16}")));
  // 64 signature bytes give 86 characters: the two 32-byte numbers side by side, not the
  // variable-length DER form.
  EXPECT_EQ(zv::base64url_encode(p.signature).size(), 86u);
  EXPECT_TRUE(openssl_verifies(p));

  // Without an access token there is no hash.
  auto bare = vorlix::auth::create_dpop_proof_at("GET", "https://a.test/x", std::nullopt, now);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(keys_of(split(*bare).claims), (std::vector<std::string>{"htm", "htu", "iat", "jti"}));
}

TEST(Dpop, ProofsInOneSecondDifferAndShareOneKey) {
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  const Proof a =
      split(vorlix::auth::create_dpop_proof_at("GET", "https://a.test/", "t", now).value());
  const Proof b =
      split(vorlix::auth::create_dpop_proof_at("GET", "https://a.test/", "t", now).value());
  const std::string ja = a.claims["jti"], jb = b.claims["jti"];
  // The same second gives the same first half, so only the second half keeps the two proofs apart.
  EXPECT_EQ(ja.substr(0, 16), jb.substr(0, 16));
  EXPECT_NE(ja.substr(16), jb.substr(16));
  EXPECT_NE(a.signature, b.signature);
  EXPECT_TRUE(openssl_verifies(a));
  EXPECT_TRUE(openssl_verifies(b));
  EXPECT_EQ(a.header["jwk"], b.header["jwk"]);

  // RFC 7638 over the proof's own key equals the reported thumbprint.
  const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" +
                                a.header["jwk"]["x"].get<std::string>() + R"(","y":")" +
                                a.header["jwk"]["y"].get<std::string>() + R"("})";
  auto thumb = vorlix::auth::dpop_jwk_thumbprint();
  ASSERT_TRUE(thumb.ok());
  EXPECT_EQ(*thumb, zv::base64url_encode(zv::crypto::sha256(canonical)));
  EXPECT_EQ(thumb->size(), 43u);
}

TEST(Dpop, AuthHeadersCarryTokenThenProof) {
  auto headers =
      vorlix::auth::build_auth_headers("GET", "https://vpn.example.test/config", "at.x.y");
  ASSERT_TRUE(headers.ok()) << headers.error();
  // The token goes out under the Bearer scheme, with the proof as a separate value whose ath is
  // bound to that same token.
  EXPECT_EQ(headers->authorization, "Bearer at.x.y");
  const Proof p = split(headers->dpop);
  EXPECT_EQ(p.claims["htm"], "GET");
  EXPECT_EQ(p.claims["htu"], "https://vpn.example.test/config");
  EXPECT_EQ(p.claims["ath"], zv::base64url_encode(zv::crypto::sha256("at.x.y")));
  EXPECT_TRUE(openssl_verifies(p));
}

TEST(Dpop, ClockBeforeEpochFailsTheProof) {
  // A time before the epoch must return an error that states the distance, not a proof with a
  // negative iat.
  auto made = vorlix::auth::create_dpop_proof_at("GET", "https://a.test/", "t",
                                                 std::chrono::system_clock::time_point(-5s));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "system clock is 5s before the Unix epoch");
}

}  // namespace
