// DPoP proofs (RFC 9449) for the VPN backend's requests, signed with one P-256
// key made on first use and kept in memory for the life of the process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlix::auth {

// A proof for one request: method and address exactly as they are sent; with an
// access token the proof carries its hash (`ath`).
zv::Result<std::string> create_dpop_proof(std::string_view method, std::string_view url,
                                          std::optional<std::string_view> access_token);
// The same at a given wall-clock reading.
zv::Result<std::string> create_dpop_proof_at(std::string_view method, std::string_view url,
                                             std::optional<std::string_view> access_token,
                                             std::chrono::system_clock::time_point now);

struct AuthHeaders {
  std::string authorization;  // "Bearer {token}": set first
  std::string dpop;           // the proof: set second
};

// Made anew for every request; a failure means the request must not be sent.
zv::Result<AuthHeaders> build_auth_headers(std::string_view method, std::string_view url,
                                           std::string_view access_token);

// RFC 7638 thumbprint of the process's DPoP public key (43 characters).
zv::Result<std::string> dpop_jwk_thumbprint();

}  // namespace vorlix::auth
