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

namespace {

using namespace std::chrono_literals;

struct Proof {
  std::string header_text, claims_text, signing_input, signature;
  nlohmann::ordered_json header, claims;
};

Proof split(const std::string& proof) {
  Proof p;
  const auto a = proof.find('.'), b = proof.rfind('.');
  EXPECT_NE(a, b);
  p.signing_input = proof.substr(0, b);
  p.header_text = zv::base64url_decode(proof.substr(0, a)).value_or("");
  p.claims_text = zv::base64url_decode(proof.substr(a + 1, b - a - 1)).value_or("");
  p.signature = zv::base64url_decode(proof.substr(b + 1)).value_or("");
  p.header = nlohmann::ordered_json::parse(p.header_text);
  p.claims = nlohmann::ordered_json::parse(p.claims_text);
  return p;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// OpenSSL's own ECDSA check against the key named in the proof's header.
bool openssl_verifies(const Proof& p) {
  const std::string x = zv::base64url_decode(p.header["jwk"]["x"].get<std::string>()).value();
  const std::string y = zv::base64url_decode(p.header["jwk"]["y"].get<std::string>()).value();
  const std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  if (!key || p.signature.size() != 64) return false;

  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto bn = [](std::string_view s) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr);
  };
  ECDSA_SIG_set0(sig, bn(p.signature.substr(0, 32)), bn(p.signature.substr(32)));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
  const int rc = EVP_DigestVerify(md, der, der_len,
                                  reinterpret_cast<const unsigned char*>(p.signing_input.data()),
                                  p.signing_input.size());
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return rc == 1;
}

TEST(Dpop, ProofLayoutAndSignature) {
  const auto now = std::chrono::system_clock::time_point(1'700'000'123s);
  auto made =
      vorlix::create_dpop_proof_at("POST", "https://API.example.test/ccd/push/", "tok-1", now);
  ASSERT_TRUE(made.ok()) << made.error();
  const Proof p = split(*made);

  const std::string x = p.header["jwk"]["x"], y = p.header["jwk"]["y"];
  EXPECT_EQ(x.size(), 43u);
  EXPECT_EQ(y.size(), 43u);
  EXPECT_EQ(p.header_text, R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" + x +
                               R"(","y":")" + y + R"("},"typ":"dpop+jwt"})");
  EXPECT_EQ(keys_of(p.claims), (std::vector<std::string>{"ath", "htm", "htu", "iat", "jti"}));
  EXPECT_EQ(p.claims["ath"], zv::base64url_encode(zv::crypto::sha256("tok-1")));
  EXPECT_EQ(p.claims["htm"], "POST");
  EXPECT_EQ(p.claims["htu"], "https://API.example.test/ccd/push/");
  EXPECT_EQ(p.claims["iat"], 1'700'000'123);
  EXPECT_TRUE(std::regex_match(p.claims["jti"].get<std::string>(),
                               std::regex("000000006553f17b[0-9a-f]{16}")));
  EXPECT_EQ(zv::base64url_encode(p.signature).size(), 86u);
  EXPECT_TRUE(openssl_verifies(p));

  // Without an access token there is no hash.
  auto bare = vorlix::create_dpop_proof_at("GET", "https://a.test/x", std::nullopt, now);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(keys_of(split(*bare).claims), (std::vector<std::string>{"htm", "htu", "iat", "jti"}));
}

TEST(Dpop, ProofsInOneSecondDifferAndShareOneKey) {
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  const Proof a = split(vorlix::create_dpop_proof_at("GET", "https://a.test/", "t", now).value());
  const Proof b = split(vorlix::create_dpop_proof_at("GET", "https://a.test/", "t", now).value());
  const std::string ja = a.claims["jti"], jb = b.claims["jti"];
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
  auto thumb = vorlix::dpop_jwk_thumbprint();
  ASSERT_TRUE(thumb.ok());
  EXPECT_EQ(*thumb, zv::base64url_encode(zv::crypto::sha256(canonical)));
  EXPECT_EQ(thumb->size(), 43u);
}

TEST(Dpop, AuthHeadersCarryTokenThenProof) {
  auto headers = vorlix::build_auth_headers("GET", "https://vpn.example.test/config", "at.x.y");
  ASSERT_TRUE(headers.ok()) << headers.error();
  EXPECT_EQ(headers->authorization, "Bearer at.x.y");
  const Proof p = split(headers->dpop);
  EXPECT_EQ(p.claims["htm"], "GET");
  EXPECT_EQ(p.claims["htu"], "https://vpn.example.test/config");
  EXPECT_EQ(p.claims["ath"], zv::base64url_encode(zv::crypto::sha256("at.x.y")));
  EXPECT_TRUE(openssl_verifies(p));
}

TEST(Dpop, ClockBeforeEpochFailsTheProof) {
  auto made = vorlix::create_dpop_proof_at("GET", "https://a.test/", "t",
                                           std::chrono::system_clock::time_point(-5s));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "system clock is 5s before the Unix epoch");
}

}  // namespace
