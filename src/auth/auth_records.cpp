/*
 * Turns the identity provider's JSON texts into the structs of auth_records.hpp. One constant
 * table per struct, built on first use and kept for the life of the process, ties JSON names to
 * members. The public readers hand their text and the matching table to read_strict, which sets
 * the policy on repeated keys. Only the sign-in reader makes a second pass, with the refresh
 * table, to word its error better.
 */
#include "src/auth/auth_records.hpp"

#include "base/json_strict.hpp"

namespace vorlix::auth {

namespace {

namespace json = zv::json;

// Differs from refresh_response() only in requiring refresh_token; read_token_response depends on
// that being the sole difference.
const json::Record<TokenResponse>& token_response() {
  static const auto record = json::Record<TokenResponse>("TokenResponse")
                                 .field("access_token", &TokenResponse::access_token)
                                 .field("refresh_token", &TokenResponse::refresh_token)
                                 .defaulted("id_token", &TokenResponse::id_token)
                                 .field("expires_in", &TokenResponse::expires_in);
  return record;
}

// Same name as the sign-in's record: to the provider it is one answer.
const json::Record<RefreshResponse>& refresh_response() {
  static const auto record = json::Record<RefreshResponse>("TokenResponse")
                                 .field("access_token", &RefreshResponse::access_token)
                                 .defaulted("refresh_token", &RefreshResponse::refresh_token)
                                 .defaulted("id_token", &RefreshResponse::id_token)
                                 .field("expires_in", &RefreshResponse::expires_in);
  return record;
}

// No member is required, so a key of a kind the verifier cannot use does not make the whole set
// unreadable. build_key in jwt_verify.cpp asks for the members its key type needs.
const json::Record<JwksKey>& jwks_key() {
  static const auto record = json::Record<JwksKey>("JwksKey")
                                 .defaulted("kty", &JwksKey::kty)
                                 .defaulted("alg", &JwksKey::alg)
                                 .defaulted("use", &JwksKey::use)
                                 .defaulted("kid", &JwksKey::kid)
                                 .defaulted("n", &JwksKey::n)
                                 .defaulted("e", &JwksKey::e)
                                 .defaulted("crv", &JwksKey::crv)
                                 .defaulted("x", &JwksKey::x)
                                 .defaulted("y", &JwksKey::y);
  return record;
}

const json::Record<JwksResponse>& jwks_response() {
  static const auto record =
      json::Record<JwksResponse>("JwksResponse")
          .field("keys", &JwksResponse::keys, json::sequence(jwks_key().reader()));
  return record;
}

// A token without sub or email is refused here. A missing azp is let through because check_token
// then looks for a client_id claim; exp and iss are not in the record, as check_token tests them
// itself.
const json::Record<JwtClaims>& jwt_claims() {
  static const auto record = json::Record<JwtClaims>("JwtClaims")
                                 .field("sub", &JwtClaims::sub)
                                 .field("email", &JwtClaims::email)
                                 .defaulted("name", &JwtClaims::name)
                                 .defaulted("groups", &JwtClaims::groups)
                                 .defaulted("rdpservers", &JwtClaims::rdpservers)
                                 .defaulted("webapps", &JwtClaims::webapps)
                                 .defaulted("sshservers", &JwtClaims::sshservers)
                                 .defaulted("azp", &JwtClaims::azp);
  return record;
}

template <class T>
zv::Result<T> read_strict(std::string_view text, const json::Record<T>& record) {
  // A repeated key is an error, not a choice between the first and the last value.
  return json::read(text, record, {.duplicates = json::Duplicates::Error}).to_result();
}
template <class T>
zv::Result<T> read_strict(const json::Document& parsed, const json::Record<T>& record) {
  return json::read(parsed, record.reader(), {.duplicates = json::Duplicates::Error}).to_result();
}

}  // namespace

zv::Result<TokenResponse> read_token_response(std::string_view text) {
  auto read = read_strict(text, token_response());
  if (read.ok()) return read;
  // Only the refresh token is wrong (absent or null) when the lenient reading holds.
  if (auto lenient = read_strict(text, refresh_response()); lenient.ok()) {
    // An answer with access_token and expires_in but no refresh_token fails the first reading,
    // passes the second and gets this added text. If expires_in is missing too, both readings fail
    // and the first error goes out unchanged.
    return zv::err(read.error() + "; the session cannot be kept without a refresh token");
  }
  return read;
}
zv::Result<RefreshResponse> read_refresh_response(std::string_view text) {
  return read_strict(text, refresh_response());
}
zv::Result<JwksResponse> read_jwks_response(std::string_view text) {
  return read_strict(text, jwks_response());
}
zv::Result<JwtClaims> read_jwt_claims(std::string_view text) {
  return read_strict(text, jwt_claims());
}
zv::Result<JwtClaims> read_jwt_claims(const json::Document& parsed) {
  return read_strict(parsed, jwt_claims());
}

}  // namespace vorlix::auth
