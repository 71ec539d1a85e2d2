/*
 * Feeds JSON texts to the readers for token responses, key sets and token claims, and checks the
 * fields they fill or the exact error they give. Tables pair an input with its expected message,
 * and each failure is cut down by without_position before the comparison, so the tables stay free
 * of line and column numbers. Records may arrive as objects or as arrays in field order, and both
 * forms are covered. The refresh reading is run beside the sign-in reading on the same texts to
 * pin where the two differ.
 */
#include "src/auth/auth_records.hpp"

#include <gtest/gtest.h>

namespace {

using vorlix::auth::read_jwks_response;
using vorlix::auth::read_jwt_claims;
using vorlix::auth::read_token_response;

// Error texts end in the reader's position; the tables compare the rest.
std::string without_position(const std::string& message) {
  // The last match is used, so quoted input that happens to hold the same words earlier stays in
  // the message. All that follows the position goes too, including a note added after it. A
  // message without a position comes back whole.
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

TEST(TokenResponse, Readings) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Array elements stand for access_token, refresh_token, id_token and expires_in, in that order.
  // An absent id_token is tolerated, so `["a","r"]` is reported as length 3, not 2: reading fails
  // only at expires_in, which has index 3. Unknown object keys are skipped, but a fifth array
  // element is an error. expires_in must be an unsigned integer, so 0 reads while 300.0 and "300"
  // do not.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":300})", nullptr},
      {R"({"access_token":"a","refresh_token":"r","id_token":null,"expires_in":0})", nullptr},
      {R"({"access_token":"a","refresh_token":"r","expires_in":300,"token_type":"Bearer",
          "scope":"openid email","refresh_expires_in":1800,"not-before-policy":0})",
       nullptr},
      {R"(["a","r",null,300])", nullptr},
      {R"(  {"access_token":"a","refresh_token":"r","expires_in":3} )", nullptr},
      {R"({"access_token":"a","expires_in":300})", "missing field `refresh_token`"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":300.0})",
       "invalid type: floating point `300.0`, expected u64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"300"})",
       "invalid type: string \"300\", expected u64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1})",
       "duplicate field `access_token`"},
      {R"({"access_token":null,"refresh_token":"r","expires_in":1})",
       "invalid type: null, expected a string"},
      {R"(["a","r"])", "invalid length 3, expected struct TokenResponse with 4 elements"},
      {R"(["a","r",null,1,5])", "trailing characters"},
      {R"("token")", "invalid type: string \"token\", expected struct TokenResponse"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = read_token_response(c.text);
    // error() is meant for the failing rows; a reading row has no message to compare and ends
    // here.
    if (!c.error) {
      EXPECT_TRUE(read.ok()) << c.text << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(without_position(read.error()), c.error) << c.text;
  }
  // The null in third place must leave id_token empty without shifting expires_in, which still
  // takes the fourth element.
  auto full = read_token_response(R"(["a","r",null,300])");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->access_token, "a");
  EXPECT_FALSE(full->id_token.has_value());
  EXPECT_EQ(full->expires_in, 300u);
  EXPECT_EQ(read_token_response(
                R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":1})")
                ->id_token,
            "i");
}

// A refresh may leave out the refresh token (the provider keeps the one it
// issued); a sign-in may not, and its error says why it matters.
TEST(TokenResponse, RefreshTokenRequiredAtSignInOptionalAtRefresh) {
  // The note follows the position in the error, so without_position removes it and it has to be
  // checked on the untrimmed text.
  constexpr std::string_view kNote = "; the session cannot be kept without a refresh token";
  struct Case {
    const char* text;
    const char* sign_in;  // the sign-in's error without its position; nullptr: reads
    bool refresh_reads;
    std::optional<std::string> refresh_token;  // of the refresh reading
  };
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"bearer","expires_in":120})",
       "missing field `refresh_token`", true, std::nullopt},
      {R"({"access_token":"a","refresh_token":null,"expires_in":120})",
       "invalid type: null, expected a string", true, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":120})", nullptr, true, "r"},
      {R"(["a",null,null,120])", "invalid type: null, expected a string", true, std::nullopt},
      // Other faults as well: no note, and the refresh fails too.
      {R"({"access_token":"a"})", "missing field `refresh_token`", false, std::nullopt},
      {R"({"access_token":"a","refresh_token":5,"expires_in":1})",
       "invalid type: integer `5`, expected a string", false, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","refresh_token":"s","expires_in":1})",
       "duplicate field `refresh_token`", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sign_in = read_token_response(c.text);
    auto refresh = vorlix::auth::read_refresh_response(c.text);
    ASSERT_EQ(refresh.ok(), c.refresh_reads) << (refresh.ok() ? "" : refresh.error());
    // Every row that reads as a refresh uses token "a" and lifetime 120, because these values are
    // fixed here and not held in the table. A new reading row must keep them.
    if (refresh.ok()) {
      EXPECT_EQ(refresh->access_token, "a");
      EXPECT_EQ(refresh->refresh_token, c.refresh_token);
      EXPECT_EQ(refresh->expires_in, 120u);
    }
    if (!c.sign_in) {
      EXPECT_TRUE(sign_in.ok()) << sign_in.error();
      continue;
    }
    ASSERT_FALSE(sign_in.ok());
    EXPECT_EQ(without_position(sign_in.error()), c.sign_in);
    // Only rows whose sign-in fails get this far. The note must appear exactly when the refresh
    // token is the sole fault, which the successful refresh reading proves. `{"access_token":"a"}`
    // also lacks expires_in, so its sign-in error names refresh_token but carries no note.
    EXPECT_EQ(sign_in.error().ends_with(kNote), c.refresh_reads) << sign_in.error();
  }
  // The refresh reading names the same record in its messages.
  EXPECT_EQ(without_position(vorlix::auth::read_refresh_response(R"(["a"])").error()),
            "invalid length 3, expected struct TokenResponse with 4 elements");
}

TEST(JwksResponse, Readings) {
  // Keys may mix both forms in one list. In the array form kid is the fourth element and crv the
  // seventh, and nulls hold the places of absent values. An empty array is accepted and gives a
  // key with all fields at their defaults, and unknown members such as x5c are passed over.
  auto keys = read_jwks_response(R"({"keys":[
      {"kty":"RSA","kid":"k1","use":null,"n":"bg","e":"AQAB","x5c":["MIIB"],"x5t#S256":"t",
       "key_ops":["verify"]},
      [],
      ["EC","ES256","sig","k2",null,null,"P-256","eA","eQ"],
      {"KTY":"OKP","crv":"Ed25519"}]})");
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys->keys.size(), 4u);
  EXPECT_EQ(keys->keys[0].kty, "RSA");
  EXPECT_FALSE(keys->keys[0].use.has_value());
  EXPECT_EQ(keys->keys[0].e, "AQAB");
  EXPECT_EQ(keys->keys[1], vorlix::auth::JwksKey{});
  EXPECT_EQ(keys->keys[2].crv, "P-256");
  EXPECT_EQ(keys->keys[2].kid, "k2");
  EXPECT_EQ(keys->keys[3].kty, "");  // "KTY" is another key
  EXPECT_EQ(keys->keys[3].crv, "Ed25519");

  // An empty list is a valid answer, unlike a missing or null `keys`, which the table below
  // expects to fail.
  EXPECT_TRUE(read_jwks_response(R"({"keys":[]})")->keys.empty());

  // A key has nine places in array form: ten strings fail only at the tenth, as trailing
  // characters, while ten numbers already fail at the first.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"keys":[{"kty":null}]})", "invalid type: null, expected a string"},
      {R"({"keys":[{"kty":"RSA"},{"kid":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({})", "missing field `keys`"},
      {R"({"keys":null})", "invalid type: null, expected a sequence"},
      {R"({"keys":[{"kid":"a","kid":"b"}]})", "duplicate field `kid`"},
      {R"({"keys":[[1,2,3,4,5,6,7,8,9,10]]})", "invalid type: integer `1`, expected a string"},
      {R"({"keys":[["a","b","c","d","e","f","g","h","i","j"]]})", "trailing characters"},
      {R"(<html>Internal Server Error</html>)", "expected value"},
  };
  for (const auto& [text, error] : errors) {
    auto read = read_jwks_response(text);
    ASSERT_FALSE(read.ok()) << text;
    // Only the start of the message is compared, so a row may give a shortened text. The failure
    // output prints the full error.
    EXPECT_EQ(without_position(read.error()).substr(0, std::string(error).size()), error)
        << text << " gave " << read.error();
  }
}

TEST(JwtClaims, Readings) {
  // Only sub and email are required. Claims outside the record, here iss, exp and acr, are
  // ignored, and absent optional ones become empty strings or lists.
  auto minimal = read_jwt_claims(R"({"sub":"s","email":"e@x","iss":"i","exp":1,"acr":"2"})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(minimal->name, "");
  EXPECT_EQ(minimal->azp, "");
  EXPECT_TRUE(minimal->groups.empty() && minimal->rdpservers.empty() && minimal->webapps.empty() &&
              minimal->sshservers.empty());

  // Absent and null are not the same: a missing name reads as empty, but a null one is an error.
  // Names match by exact case, so "Email" leaves email missing. In `["s"]` the required second
  // element is absent, hence length 1.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"sub":"s"})", "missing field `email`"},
      {R"({"sub":"s","email":"e","groups":null})", "invalid type: null, expected a sequence"},
      {R"({"sub":"s","email":"e","groups":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"sub":"s","email":"e","name":null})", "invalid type: null, expected a string"},
      {R"({"sub":"s","Email":"e"})", "missing field `email`"},
      {R"({"sub":"s","email":"e","azp":"a","azp":"b"})", "duplicate field `azp`"},
      {R"(["s"])", "invalid length 1, expected struct JwtClaims with 8 elements"},
  };
  for (const auto& [text, error] : errors) {
    auto read = read_jwt_claims(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(without_position(read.error()), error) << text;
  }
}

}  // namespace
