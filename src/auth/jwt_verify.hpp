// Checks one access token against a list of realm keys: key choice, algorithm
// and key-type checks, signature, expiry, issuer and authorised party.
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

// The header of a compact token, found from the end ("Invalid JWT header: …").
zv::Result<JwtHeader> read_jwt_header(std::string_view token);

struct JwtExpectations {
  std::string issuer;  // the only accepted `iss`
  // The only accepted `azp`; a token without `azp` must name it in `client_id`.
  std::string client_id;
  std::int64_t now = 0;  // Unix seconds
};

zv::Result<state::UserInfo> verify_jwt(const JwtExpectations& expect, std::string_view token,
                                       const std::vector<JwksKey>& keys);

}  // namespace vorlix::auth
