/*
 * Checks which compact JWTs the verifier accepts, what user it reads from them, and the exact text
 * of each refusal. Tokens are signed with keys generated for the run; a test takes the public half
 * as JSON, alters it if need be, and to_key() turns it into the form the verifier takes. Most
 * tests start from the valid set in claims() and bend a single thing, so a refusal points at that
 * change. Time is an input, passed in kExpect, which keeps the results independent of the system
 * clock. The key pairs are shared by the whole JwtVerify suite and are not modified by its tests.
 */
#include "src/auth/jwt_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64url.hpp"
#include "tests/common/jwt_forge.hpp"

namespace {

using nlohmann::json;
using vorlix::auth::JwksKey;
using zv::test::SigningKey;

// Token times are written as offsets from this instant, which the verifier also receives as the
// present.
constexpr std::int64_t kNow = 1'700'000'000;
const vorlix::auth::JwtExpectations kExpect{"https://idp.test/realms/zarn", "zarn-vorlix-native",
                                            kNow};

// An absent member becomes nullopt, not an empty string, which is how the "missing 'crv'" kind of
// refusal can be provoked by erasing it from the JSON. Only kty falls back to an empty string. A
// member that is present but not a string makes get() throw.
JwksKey to_key(const json& jwk) {
  JwksKey k;
  k.kty = jwk.value("kty", "");
  auto opt = [&](const char* name) -> std::optional<std::string> {
    if (!jwk.contains(name)) return std::nullopt;
    return jwk[name].get<std::string>();
  };
  k.alg = opt("alg"), k.use = opt("use"), k.kid = opt("kid"), k.n = opt("n"), k.e = opt("e");
  k.crv = opt("crv"), k.x = opt("x"), k.y = opt("y");
  return k;
}

// The baseline that verifies as it stands against kExpect: right issuer and client, 300 seconds
// left to live. There is deliberately no rdpservers claim, whose absence the first test reads back
// as an empty list. A change here reaches nearly every test below.
json claims() {
  return {{"iss", kExpect.issuer},
          {"exp", kNow + 300},
          {"iat", kNow},
          {"sub", "u-1"},
          {"email", "alice@corp.test"},
          {"name", "Alice"},
          {"azp", kExpect.client_id},
          {"groups", {"vpn-access", "ssh-access"}},
          {"webapps", {"https://wiki.corp.test"}}};
}

// The keys are generated once for the suite, because making RSA pairs is slow. Tests that need
// another algorithm name take a relabelled key from with_alg() and leave the shared one alone.
class JwtVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa = new SigningKey(SigningKey::generate("RS256"));
    // Used only to show that a modulus this small is refused; key_for() never hands it out.
    rsa1024 = new SigningKey(SigningKey::generate("RS256", 1024));
    es256 = new SigningKey(SigningKey::generate("ES256"));
    es384 = new SigningKey(SigningKey::generate("ES384"));
    es512 = new SigningKey(SigningKey::generate("ES512"));
    ed = new SigningKey(SigningKey::generate("EdDSA"));
  }
  static void TearDownTestSuite() {
    for (auto* k : {rsa, rsa1024, es256, es384, es512, ed}) delete k;
  }
  // Null until SetUpTestSuite() has run, so they cannot be used to build anything at namespace
  // scope.
  static inline SigningKey *rsa, *rsa1024, *es256, *es384, *es512, *ed;

  // The six RS and PS names share one RSA pair, since they differ in hash and padding and not in
  // the key. Any name not listed, a misspelt one included, ends up with the Ed25519 key.
  static const SigningKey& key_for(const std::string& alg) {
    if (alg.starts_with("RS") || alg.starts_with("PS")) return *rsa;
    if (alg == "ES256") return *es256;
    if (alg == "ES384") return *es384;
    if (alg == "ES512") return *es512;
    return *ed;
  }
};

TEST_F(JwtVerify, RealSignaturesOfAllNineAlgorithmsVerify) {
  for (const std::string alg :
       {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"}) {
    // For PS384, say, this is the shared RSA pair signing under that name; the published key below
    // then carries the same name in its alg.
    const SigningKey signer = key_for(alg).with_alg(alg);
    json jwk = signer.public_jwk();
    jwk["kid"] = "k-" + alg;
    jwk["alg"] = alg;
    jwk["use"] = "sig";
    const std::string token = signer.sign({{"kid", "k-" + alg}, {"typ", "JWT"}}, claims());
    auto user = vorlix::auth::verify_jwt(kExpect, token, {to_key(jwk)});
    ASSERT_TRUE(user.ok()) << alg << ": " << user.error();
    EXPECT_EQ(user->sub, "u-1");
    EXPECT_EQ(user->email, "alice@corp.test");
    EXPECT_EQ(user->name, "Alice");
    EXPECT_EQ(user->groups, (std::vector<std::string>{"vpn-access", "ssh-access"}));
    EXPECT_EQ(user->webapps, (std::vector<std::string>{"https://wiki.corp.test"}));
    EXPECT_TRUE(user->rdpservers.empty());

    // The same token with one signature byte changed.
    std::string forged = token;
    // The swap always yields a different letter: an A becomes B, anything else becomes A. The last
    // character would be a poor choice: a 64-byte ES256 signature takes 86 characters, and the
    // final one carries only 2 bits of it. The third from the end carries six, so the decoded
    // bytes do change.
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
    auto bad = vorlix::auth::verify_jwt(kExpect, forged, {to_key(jwk)});
    ASSERT_FALSE(bad.ok()) << alg;
    EXPECT_EQ(bad.error(), "JWT verification failed: invalid signature") << alg;
  }
}

struct Case {
  const char* name;
  std::string signer_alg;  // key and algorithm that sign the token
  // Runs before signing, so edits to the header and claims are covered by a genuine signature,
  // while edits to jwk alter only the key the verifier is given.
  std::function<void(json& jwk, json& header, json& claims)> tweak;
  std::string error;  // exact text; a trailing '*' matches any rest
};

TEST_F(JwtVerify, RefusalsCarryTheirExactTexts) {
  // The key/type mismatch rows erase the key's own alg, so that the header's algorithm is judged
  // against the key type; with the alg left in place, a differing header is refused as "not
  // accepted", as the RS256/RS512 row shows. The row 61 seconds past expiry is the near side of a
  // limit whose other side, 60 seconds, is in BoundariesThatStillPass.
  const Case cases[] = {
      {"EC without crv", "ES256", [](json& k, json&, json&) { k.erase("crv"); },
       "EC JWKS key missing 'crv'"},
      {"EC without x", "ES256", [](json& k, json&, json&) { k.erase("x"); },
       "EC JWKS key missing 'x'"},
      {"EC without y", "ES256", [](json& k, json&, json&) { k.erase("y"); },
       "EC JWKS key missing 'y'"},
      {"RSA without n", "RS256", [](json& k, json&, json&) { k.erase("n"); },
       "RSA JWKS key missing 'n'"},
      {"RSA without e", "RS256", [](json& k, json&, json&) { k.erase("e"); },
       "RSA JWKS key missing 'e'"},
      {"OKP without crv", "EdDSA", [](json& k, json&, json&) { k.erase("crv"); },
       "OKP JWKS key missing 'crv'"},
      {"OKP without x", "EdDSA", [](json& k, json&, json&) { k.erase("x"); },
       "OKP JWKS key missing 'x'"},
      {"ES256 on a P-384 key", "ES256", [](json& k, json&, json&) { k["crv"] = "P-384"; },
       "JWKS curve mismatch: ES256 requires P-256, got P-384"},
      {"ES384 on a P-256 key", "ES384", [](json& k, json&, json&) { k["crv"] = "P-256"; },
       "JWKS curve mismatch: ES384 requires P-384, got P-256"},
      {"EdDSA on X25519", "EdDSA", [](json& k, json&, json&) { k["crv"] = "X25519"; },
       "JWKS curve mismatch: EdDSA requires Ed25519, got X25519"},
      {"HS256 on an RSA key", "RS256",
       [](json& k, json& h, json&) { k.erase("alg"), h["alg"] = "HS256"; },
       "JWKS key type/alg mismatch: RSA key cannot verify HS256"},
      {"RS256 on an EC key", "ES256",
       [](json& k, json& h, json&) { k.erase("alg"), h["alg"] = "RS256"; },
       "JWKS key type/alg mismatch: EC key cannot verify RS256"},
      {"ES256 on an OKP key", "EdDSA",
       [](json& k, json& h, json&) { k.erase("alg"), h["alg"] = "ES256"; },
       "JWKS key type/alg mismatch: OKP key cannot verify ES256"},
      {"key alg RS256, header RS512", "RS512", [](json& k, json&, json&) { k["alg"] = "RS256"; },
       "JWT verification failed: algorithm RS512 is not accepted"},
      {"key alg ES512", "ES512", [](json&, json& h, json&) { h["alg"] = "ES256"; },
       "Unsupported JWKS alg: ES512"},
      {"header alg ES512", "ES512", [](json& k, json&, json&) { k.erase("alg"); },
       "Invalid JWT header: unknown algorithm ES512"},
      {"oct key", "RS256",
       [](json& k, json& h, json&) {
         // The whole key is replaced, but its kid stays "k": without that the lookup would fail
         // first, with the "No matching" text.
         k = {{"kty", "oct"}, {"kid", "k"}}, h["alg"] = "HS256";
       },
       "Unsupported JWKS key type: oct"},
      {"use enc", "RS256", [](json& k, json&, json&) { k["use"] = "enc"; },
       "No matching JWKS signing key found"},
      {"unknown kid", "RS256", [](json&, json& h, json&) { h["kid"] = "other"; },
       "No matching JWKS signing key found"},
      {"point off the curve", "ES256",
       [](json& k, json&, json&) { k["y"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; },
       "Invalid EC key: *"},
      {"exp 61 s past", "ES256", [](json&, json&, json& c) { c["exp"] = kNow - 61; },
       "JWT verification failed: token has expired"},
      {"exp missing", "ES256", [](json&, json&, json& c) { c.erase("exp"); },
       "JWT verification failed: missing required claim 'exp'"},
      {"iss missing", "ES256", [](json&, json&, json& c) { c.erase("iss"); },
       "JWT verification failed: missing required claim 'iss'"},
      {"iss of another realm", "ES256",
       [](json&, json&, json& c) { c["iss"] = "https://idp.test/realms/other"; },
       "JWT verification failed: issuer is invalid"},
      {"email missing", "ES256", [](json&, json&, json& c) { c.erase("email"); },
       "JWT verification failed: claims unreadable: missing field `email`*"},
      {"azp missing", "ES256", [](json&, json&, json& c) { c.erase("azp"); },
       "JWT azp mismatch: expected 'zarn-vorlix-native', got ''"},
      {"azp of another client", "ES256", [](json&, json&, json& c) { c["azp"] = "admin-cli"; },
       "JWT azp mismatch: expected 'zarn-vorlix-native', got 'admin-cli'"},
  };
  for (const auto& c : cases) {
    const SigningKey s = key_for(c.signer_alg).with_alg(c.signer_alg);
    json jwk = s.public_jwk();
    jwk["kid"] = "k";
    jwk["alg"] = c.signer_alg;
    // The algorithm is written out here so that a tweak can replace it; the HS256 row signs with
    // RSA and merely claims HS256.
    json header = {{"kid", "k"}, {"alg", c.signer_alg}};
    json body = claims();
    // Must come before the sign() call below, or the edits to header and body would never reach
    // the token.
    c.tweak(jwk, header, body);
    auto user = vorlix::auth::verify_jwt(kExpect, s.sign(header, body), {to_key(jwk)});
    ASSERT_FALSE(user.ok()) << c.name;
    // Compares the text before the star with as many characters of the real error. "Invalid EC
    // key: *" is 17 long, so the first 16 characters must agree and the rest is printed only on
    // failure.
    if (c.error.ends_with('*')) {
      EXPECT_EQ(user.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
          << c.name << ": " << user.error();
    } else {
      EXPECT_EQ(user.error(), c.error) << c.name;
    }
  }
}

TEST_F(JwtVerify, BoundariesThatStillPass) {
  json jwk = es256->public_jwk();
  jwk["kid"] = "k";
  json at_leeway = claims();
  // The last expiry still accepted. With the 61-second row of the refusals it fixes the leeway at
  // exactly 60 seconds, the limit included.
  at_leeway["exp"] = kNow - 60;
  EXPECT_TRUE(
      vorlix::auth::verify_jwt(kExpect, es256->sign({{"kid", "k"}}, at_leeway), {to_key(jwk)})
          .ok());

  // No name and none of the lists: empty values.
  json minimal = {
      {"iss", kExpect.issuer},    {"exp", kNow},           {"sub", "s"},       {"email", "e@x"},
      {"azp", kExpect.client_id}, {"aud", "someone-else"}, {"nbf", kNow + 999}};
  // Besides the absent lists, this token has an aud naming someone else and an nbf 999 seconds
  // ahead, and its exp equals the present. It passes, which pins that neither aud nor nbf takes
  // part in the decision.
  auto user =
      vorlix::auth::verify_jwt(kExpect, es256->sign({{"kid", "k"}}, minimal), {to_key(jwk)});
  ASSERT_TRUE(user.ok()) << user.error();
  // Positional: sub, name, email, then the four lists. A field added to or moved within UserInfo
  // has to be followed here.
  EXPECT_EQ(*user, (vorlix::state::UserInfo{"s", "", "e@x", {}, {}, {}, {}}));
}

// The authorised party: `azp` when the token has it, else the `client_id` of
// an RFC 9068 access token; with neither the token is refused.
TEST_F(JwtVerify, AuthorisedPartyByAzpOrClientId) {
  const std::string kMine = kExpect.client_id;
  const std::string kAzpMismatch = "JWT azp mismatch: expected 'zarn-vorlix-native', got ";
  // Hides the Case of the refusals table within this test.
  struct Case {
    const char* name;
    // Held as JSON and not as strings so that a row can tell three things apart: a claim left out,
    // an empty one, and one of the wrong type such as the number 5.
    json azp, client_id;  // null: the claim is left out
    std::string error;    // empty: accepted
  };
  // The error's wording shows which claim decided. An azp that is present decides even when empty,
  // so client_id cannot rescue it; a client_id that is not a text counts as absent and gives the
  // azp wording with an empty name.
  const Case cases[] = {
      {"azp only", kMine, nullptr, ""},
      {"client_id only", nullptr, kMine, ""},
      {"both, equal", kMine, kMine, ""},
      {"azp decides over client_id", kMine, "other", ""},
      {"client_id of another client", nullptr, "admin-cli",
       "JWT client_id mismatch: expected 'zarn-vorlix-native', got 'admin-cli'"},
      {"neither", nullptr, nullptr, kAzpMismatch + "''"},
      {"client_id not a text", nullptr, 5, kAzpMismatch + "''"},
      {"azp of another client, client_id mine", "admin-cli", kMine, kAzpMismatch + "'admin-cli'"},
      {"azp empty, client_id mine", "", kMine, kAzpMismatch + "''"},
      {"client_id differs only in case", nullptr, "ZARN-vorlix-native",
       "JWT client_id mismatch: expected 'zarn-vorlix-native', got 'ZARN-vorlix-native'"},
  };
  json jwk = es256->public_jwk();
  jwk["kid"] = "k";
  for (const auto& c : cases) {
    json body = claims();
    // claims() already has an azp, so it goes first; otherwise the rows with a null azp would
    // still carry the right one.
    body.erase("azp");
    if (!c.azp.is_null()) body["azp"] = c.azp;
    if (!c.client_id.is_null()) body["client_id"] = c.client_id;
    auto user = vorlix::auth::verify_jwt(kExpect, es256->sign({{"kid", "k"}}, body), {to_key(jwk)});
    if (c.error.empty()) {
      ASSERT_TRUE(user.ok()) << c.name << ": " << user.error();
      EXPECT_EQ(user->email, "alice@corp.test") << c.name;
    } else {
      ASSERT_FALSE(user.ok()) << c.name;
      EXPECT_EQ(user.error(), c.error) << c.name;
    }
  }
}

// The signature is genuine and the header names no kid, so the one key in the list is chosen and
// what remains to object to is the 1024-bit modulus. It is reported like a bad signature, and only
// the start of the text is compared.
TEST_F(JwtVerify, SmallRsaModulusNeverVerifies) {
  json jwk = rsa1024->public_jwk();
  auto user = vorlix::auth::verify_jwt(kExpect, rsa1024->sign({}, claims()), {to_key(jwk)});
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().rfind("JWT verification failed: invalid signature", 0), 0u)
      << user.error();
}

TEST_F(JwtVerify, KeyChoice) {
  // One EC key and one Ed25519 key will share a kid, so the type named in an error tells which of
  // them was tried.
  json a = es256->public_jwk(), b = ed->public_jwk(), enc = es256->public_jwk();
  a["kid"] = "same", b["kid"] = "same", enc["use"] = "enc";
  const std::string by_a = es256->sign({{"kid", "same"}}, claims());
  // Equal kids: the first in the list is the only one tried.
  EXPECT_TRUE(vorlix::auth::verify_jwt(kExpect, by_a, {to_key(a), to_key(b)}).ok());
  // The key that would verify the token is second in the list. The refusal names the OKP key, so
  // there is no falling back to the next key of the same kid.
  auto second = vorlix::auth::verify_jwt(kExpect, by_a, {to_key(b), to_key(a)});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "JWKS key type/alg mismatch: OKP key cannot verify ES256");

  // No kid in the header: the first key whose use is absent or "sig".
  const std::string no_kid = es256->sign({}, claims());
  EXPECT_TRUE(vorlix::auth::verify_jwt(kExpect, no_kid, {to_key(enc), to_key(a)}).ok());
  // An empty list is an ordinary refusal, with the same text as an unknown kid.
  auto empty = vorlix::auth::verify_jwt(kExpect, no_kid, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "No matching JWKS signing key found");
}

// Needs no keys, hence no fixture: these tokens fail, or are taken apart, before a signature
// matters.
TEST(JwtHeader, ReadFromTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"onlyone.part", "Invalid JWT header: token has fewer than three parts"},
      {"e30.e30.", "Invalid JWT header: header has no algorithm"},
      {"eyJhbGciOiJSUzI1NiJ9=.e30.sig", "Invalid JWT header: header is not base64url"},
      {"bm90anNvbg.e30.x", "Invalid JWT header: header is not JSON"},
  };
  // Each text stops at a different step: counting the parts, finding the algorithm, decoding,
  // parsing. In the third, the trailing "=" is the fault, as base64url in a JWT has no padding.
  // verify_jwt() gets a key with nothing but a type, and the header's error still comes back,
  // ahead of any complaint about that key.
  for (const auto& [token, error] : cases) {
    auto split = vorlix::auth::read_compact_jwt(token);
    ASSERT_FALSE(split.ok()) << token;
    EXPECT_EQ(split.error(), error);
    // The check of a token that does not split says the same.
    auto user = vorlix::auth::verify_jwt(kExpect, token, {JwksKey{.kty = "EC"}});
    ASSERT_FALSE(user.ok()) << token;
    EXPECT_EQ(user.error(), error);
  }
  // eyJhbGciOiJSUzI1NiIsImtpZCI6IksxIn0 = {"alg":"RS256","kid":"K1"}
  auto good = vorlix::auth::read_compact_jwt("eyJhbGciOiJSUzI1NiIsImtpZCI6IksxIn0.e30.c2ln");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->header.alg, "RS256");
  EXPECT_EQ(good->header.kid, "K1");
  // The first two parts with their dot, exactly as received, because the signature covers the
  // encoded text. Payload and signature are also handed on still encoded.
  EXPECT_EQ(good->signing_input, "eyJhbGciOiJSUzI1NiIsImtpZCI6IksxIn0.e30");
  EXPECT_EQ(good->payload, "e30");
  EXPECT_EQ(good->signature, "c2ln");
}

// Header and claims are read by one parser under one set of rules: a text
// it refuses is refused in either part, where a second, laxer parser for the
// header once took what the claims reader would not.
TEST_F(JwtVerify, HeaderAndClaimsObeyTheSameParser) {
  // Gives arrays within arrays, so nested(2) is "[[]]". Placed as a member, 127 of them sit inside
  // the enclosing object, which makes 128 levels, one past the limit the row names.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    // A member must end in a comma, since it is spliced in ahead of the real ones.
    std::string prefix, member;  // text before the object, and an extra member in it
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF", ""},
      {"nested deeper than 127", "", R"("deep":)" + nested(127) + ","},
      {"lone surrogate in an unknown member", "", R"("note":"\ud800",)"},
  };
  // The texts signed as they are.
  auto token = [](const std::string& header, const std::string& body) {
    // Assembled by hand because sign() takes JSON values, which could not carry a byte-order mark
    // or keep the exact spelling of the text.
    const std::string input = zv::base64url_encode(header) + "." + zv::base64url_encode(body);
    return input + "." + zv::base64url_encode(es256->sign_raw(input));
  };
  json jwk = es256->public_jwk();
  jwk["kid"] = "k";
  const std::string header = R"({"alg":"ES256","kid":"k"})";
  const std::string body = claims().dump();
  // The control: the untouched texts verify when put together this way, so the refusals below come
  // from the oddity and not from the assembly.
  ASSERT_TRUE(vorlix::auth::verify_jwt(kExpect, token(header, body), {to_key(jwk)}).ok());
  for (const auto& c : cases) {
    const std::string odd_header = c.prefix + "{" + c.member + header.substr(1);
    const std::string odd_body = c.prefix + "{" + c.member + body.substr(1);

    auto split = vorlix::auth::read_compact_jwt(token(odd_header, body));
    ASSERT_FALSE(split.ok()) << c.name;
    EXPECT_EQ(split.error(), "Invalid JWT header: header is not JSON") << c.name;

    // Now the header is the good one and the signature covers the odd body, so key choice and
    // signature give no cause for refusal and the claims reader has to object.
    auto user = vorlix::auth::verify_jwt(kExpect, token(header, odd_body), {to_key(jwk)});
    ASSERT_FALSE(user.ok()) << c.name;
    EXPECT_EQ(user.error(), "JWT verification failed: payload is not a JSON object") << c.name;
  }
}

}  // namespace
