// What the identity provider sends: the token endpoint's answer, the realm's
// key set and the claims of an access token. Read strictly: a known key must
// have its type and may not repeat; unknown keys are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zv::json {
class Document;
}  // namespace zv::json

namespace vorlix::auth {

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::uint64_t expires_in = 0;  // seconds
};

// The token endpoint's answer to a refresh: the provider may keep the refresh
// token it issued (and the ID token) and send no new one (RFC 6749 §5.1, §6).
struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::uint64_t expires_in = 0;  // seconds
};

// One JSON Web Key, members as received; usability is judged at verification.
struct JwksKey {
  std::string kty;
  std::optional<std::string> alg;
  std::optional<std::string> use;
  std::optional<std::string> kid;
  std::optional<std::string> n;
  std::optional<std::string> e;
  std::optional<std::string> crv;
  std::optional<std::string> x;
  std::optional<std::string> y;

  bool operator==(const JwksKey&) const = default;
};

struct JwksResponse {
  std::vector<JwksKey> keys;
};

struct JwtClaims {
  std::string sub;
  std::string email;
  std::string name;
  std::vector<std::string> groups;
  std::vector<std::string> rdpservers;
  std::vector<std::string> webapps;
  std::vector<std::string> sshservers;
  std::string azp;
};

// Each reads one complete JSON text; the error is the reader's message.
// A sign-in's answer must carry a refresh token: without one the reader's
// message adds that the session could not be kept.
zv::Result<TokenResponse> read_token_response(std::string_view text);
// The same members with `refresh_token` optional (null counts as absent).
zv::Result<RefreshResponse> read_refresh_response(std::string_view text);
zv::Result<JwksResponse> read_jwks_response(std::string_view text);
zv::Result<JwtClaims> read_jwt_claims(std::string_view text);
// The same from a text already parsed (a token's payload, whose registered
// claims are checked on that same parse).
zv::Result<JwtClaims> read_jwt_claims(const zv::json::Document& parsed);

}  // namespace vorlix::auth
