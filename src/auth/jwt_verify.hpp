// Checks one access token against a list of realm keys: key choice, algorithm
// and key-type checks, signature, expiry, issuer and authorised party. The
// token is split once; header and claims are read by the strict JSON reader
// (base/json_strict.hpp), the claims record from the same parse as the
// registered claims beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "src/auth/auth.hpp"
#include "src/auth/auth_records.hpp"

namespace vorlix::auth {

struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
};

// A compact token split once, at its last two dots: the header read (it
// chooses the key), the other parts as received, each decoded once by the
// check that needs it.
struct CompactJwt {
  JwtHeader header;
  std::string signing_input;  // "{header}.{payload}": what the signature covers
  std::string payload;        // base64url
  std::string signature;      // base64url
};

// The token split and its header read ("Invalid JWT header: …").
zv::Result<CompactJwt> read_compact_jwt(std::string_view token);

struct JwtExpectations {
  std::string issuer;  // the only accepted `iss`
  // The only accepted `azp`; a token without `azp` must name it in `client_id`.
  std::string client_id;
  std::int64_t now = 0;  // Unix seconds
};

zv::Result<state::UserInfo> verify_jwt(const JwtExpectations& expect, const CompactJwt& token,
                                       const std::vector<JwksKey>& keys);
// read_compact_jwt, then the check above.
zv::Result<state::UserInfo> verify_jwt(const JwtExpectations& expect, std::string_view token,
                                       const std::vector<JwksKey>& keys);

}  // namespace vorlix::auth
