/*
 * Builds the signed proofs that go with requests to the backend. build_auth_headers calls
 * create_dpop_proof, which adds the current time and leaves the encoding and signing to
 * create_dpop_proof_at. Proofs and thumbprint use the same process-wide key, so the thumbprint
 * matches the public key in each proof's header. A failed step returns an error and no partial
 * result.
 */
#include "src/auth/dpop.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"

namespace vorlix::auth {

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::dpop";

// Made once, by whichever caller comes first; later readers need no lock.
const zv::Result<zv::crypto::P256Key>& dpop_key() {
  // The Result is stored, not just the key, so a failed generation is kept as well: later calls
  // get the same error without another try.
  static const zv::Result<zv::crypto::P256Key> key = zv::crypto::P256Key::generate();
  return key;
}

// The thumbprint hashes this same object, so an extra member here would change it. nlohmann::json
// sorts object keys, which gives the order the thumbprint needs.
nlohmann::json public_jwk(const zv::crypto::P256Key& key) {
  return {{"crv", "P-256"},
          {"kty", "EC"},
          {"x", zv::base64url_encode(key.x())},
          {"y", zv::base64url_encode(key.y())}};
}

std::string dump(const nlohmann::json& value) {
  // Indent -1 writes no white space. With the replace handler, invalid UTF-8 in a method or
  // address becomes a replacement character, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

zv::Result<std::string> create_dpop_proof_at(std::string_view method, std::string_view url,
                                             std::optional<std::string_view> access_token,
                                             std::chrono::system_clock::time_point now) {
  const auto& key = dpop_key();
  if (!key.ok()) return zv::err("DPoP key unavailable: " + key.error());

  const nlohmann::json header = {{"alg", "ES256"}, {"jwk", public_jwk(*key)}, {"typ", "dpop+jwt"}};

  const auto since_epoch = now.time_since_epoch();
  // Must come before the cast to unsigned below, where a negative count would wrap to a huge iat.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return zv::err(
        fmt::format("system clock is {}s before the Unix epoch",
                    std::chrono::duration_cast<std::chrono::seconds>(-since_epoch).count()));
  }
  const auto iat = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  auto nonce = zv::crypto::random_u64();
  if (!nonce.ok()) return std::move(nonce).take_error();

  // The jti is 32 hex digits: an iat of 255 gives 00000000000000ff, followed by the random half,
  // which tells apart proofs made in the same second.
  nlohmann::json claims = {{"htm", method},
                           {"htu", url},
                           {"iat", iat},
                           {"jti", fmt::format("{:016x}{:016x}", iat, *nonce)}};
  if (access_token) claims["ath"] = zv::base64url_encode(zv::crypto::sha256(*access_token));

  // The signature covers exactly these characters, so the same string is returned in front of it
  // and never serialised again.
  const std::string input =
      zv::base64url_encode(dump(header)) + "." + zv::base64url_encode(dump(claims));
  auto signature = key->sign_sha256(input);
  if (!signature.ok()) return std::move(signature).take_error();

  zv::log::debug(kTarget, "[dpop] Generated proof for {} {}", method, zv::url_without_query(url));
  return input + "." + zv::base64url_encode(*signature);
}

zv::Result<std::string> create_dpop_proof(std::string_view method, std::string_view url,
                                          std::optional<std::string_view> access_token) {
  return create_dpop_proof_at(method, url, access_token, std::chrono::system_clock::now());
}

zv::Result<AuthHeaders> build_auth_headers(std::string_view method, std::string_view url,
                                           std::string_view access_token) {
  AuthHeaders headers;
  headers.authorization = "Bearer " + std::string(access_token);
  auto proof = create_dpop_proof(method, url, access_token);
  if (!proof.ok()) {
    return zv::err("DPoP proof generation failed — refusing request: " + proof.error());
  }
  headers.dpop = std::move(*proof);
  return headers;
}

zv::Result<std::string> dpop_jwk_thumbprint() {
  const auto& key = dpop_key();
  if (!key.ok()) return zv::err("DPoP key unavailable: " + key.error());
  // RFC 7638: the required members in lexicographic order, no white space.
  return zv::base64url_encode(zv::crypto::sha256(dump(public_jwk(*key))));
}

}  // namespace vorlix::auth
