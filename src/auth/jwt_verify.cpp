/*
 * Checks a compact access token against a key set, an issuer and a client, and returns the user
 * its claims describe. The token is split and its header read, a key is chosen and built for one
 * algorithm, and check_token then tests signature, expiry and issuer; verify_jwt compares the
 * client last. No state is kept: the time and the expected values arrive in JwtExpectations, the
 * keys from the caller. A caller that needs the header beforehand can call read_compact_jwt and
 * pass its result to the second verify_jwt.
 */
#include "src/auth/jwt_verify.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/json_strict.hpp"

namespace vorlix::auth {

using namespace vorlix::state;
namespace {

using zv::crypto::SigAlg;

// Every algorithm the token reader knows; the realm keys may name only the
// signature algorithms (HMAC is refused by the key-type checks).
constexpr std::array<std::string_view, 12> kKnownAlgs = {"HS256", "HS384", "HS512", "RS256",
                                                         "RS384", "RS512", "PS256", "PS384",
                                                         "PS512", "ES256", "ES384", "EdDSA"};

// Gives nothing for the HMAC names, nor for encryption algorithms such as RSA-OAEP that a key set
// may list; verify_jwt and build_key use that as their refusal.
std::optional<SigAlg> signature_alg(std::string_view alg) {
  static constexpr std::pair<std::string_view, SigAlg> kTable[] = {
      {"RS256", SigAlg::RS256}, {"RS384", SigAlg::RS384}, {"RS512", SigAlg::RS512},
      {"PS256", SigAlg::PS256}, {"PS384", SigAlg::PS384}, {"PS512", SigAlg::PS512},
      {"ES256", SigAlg::ES256}, {"ES384", SigAlg::ES384}, {"EdDSA", SigAlg::EdDSA}};
  for (const auto& [name, value] : kTable) {
    if (name == alg) return value;
  }
  return std::nullopt;
}

// Tests the shape only: RS999 would pass, which is why build_key also asks signature_alg.
bool is_rsa_alg(std::string_view alg) {
  return alg.size() == 5 && (alg.substr(0, 2) == "RS" || alg.substr(0, 2) == "PS");
}

// The two dots that end the header and the payload, found from the end.
struct Dots {
  std::size_t middle, last;
};
std::optional<Dots> find_dots(std::string_view token) {
  // For "aa.bb.cc" last is 5 and middle is 2. With more than three parts the surplus stays in the
  // header, whose dot is not a base64url character. The test for 0 keeps last - 1 from wrapping:
  // for "." the second search would find the same dot again, and the payload length in
  // split_and_read would underflow.
  const auto last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return std::nullopt;
  return Dots{middle, last};
}

zv::Result<JwtHeader> parse_header(std::string_view encoded) {
  auto bytes = zv::base64url_decode(encoded);
  if (!bytes) return zv::err("header is not base64url");
  const auto parsed = zv::json::parse(*bytes);
  if (!parsed) return zv::err("header is not JSON");
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return zv::err("header is not a JSON object");
  const auto alg = json.find("alg");
  if (alg == json.end() || !alg->is_string()) return zv::err("header has no algorithm");
  JwtHeader header;
  header.alg = alg->get<std::string>();
  // HS256 gets past this point but not further: a key that names its algorithm cannot name an HMAC
  // one, so check_token sees a mismatch, and for a key that names none build_key refuses it.
  if (std::find(kKnownAlgs.begin(), kKnownAlgs.end(), header.alg) == kKnownAlgs.end()) {
    return zv::err("unknown algorithm " + header.alg);
  }
  // A null kid counts as absent. Any other non-string is an error, since dropping it would let the
  // token match the first signing key.
  if (const auto kid = json.find("kid"); kid != json.end() && !kid->is_null()) {
    if (!kid->is_string()) return zv::err("header kid is not a string");
    header.kid = kid->get<std::string>();
  }
  return header;
}

zv::Result<CompactJwt> split_and_read(std::string_view token) {
  const auto dots = find_dots(token);
  if (!dots) return zv::err("token has fewer than three parts");
  auto header = parse_header(token.substr(0, dots->middle));
  if (!header) return std::move(header).take_error();
  // "aa.bb.cc" becomes signing input "aa.bb", payload "bb" and signature "cc". The signing input
  // is kept as received because the signature covers that exact text, not a re-encoding of it.
  return CompactJwt{std::move(*header), std::string(token.substr(0, dots->last)),
                    std::string(token.substr(dots->middle + 1, dots->last - dots->middle - 1)),
                    std::string(token.substr(dots->last + 1))};
}

// Ties key type, curve and algorithm together before any key material is used: EC takes ES256 on
// P-256 or ES384 on P-384, RSA the RS and PS names, OKP only EdDSA. This matters most when the key
// names no algorithm, as alg then comes from the token's own header.
zv::Result<zv::crypto::PublicKey> build_key(const JwksKey& key, const std::string& alg) {
  using zv::err;
  auto decode = [](const std::string& member) { return zv::base64url_decode(member); };
  if (key.kty == "EC") {
    if (!key.crv) return err("EC JWKS key missing 'crv'");
    if (alg == "ES256" && *key.crv != "P-256") {
      return err("JWKS curve mismatch: ES256 requires P-256, got " + *key.crv);
    }
    if (alg == "ES384" && *key.crv != "P-384") {
      return err("JWKS curve mismatch: ES384 requires P-384, got " + *key.crv);
    }
    if (alg != "ES256" && alg != "ES384") {
      return err("JWKS key type/alg mismatch: EC key cannot verify " + alg);
    }
    if (!key.x) return err("EC JWKS key missing 'x'");
    if (!key.y) return err("EC JWKS key missing 'y'");
    auto x = decode(*key.x), y = decode(*key.y);
    if (!x || !y) return err("Invalid EC key: coordinates are not base64url");
    auto built = zv::crypto::PublicKey::ec(*key.crv, *x, *y);
    if (!built) return err("Invalid EC key: " + built.error());
    return built;
  }
  if (key.kty == "RSA") {
    if (!is_rsa_alg(alg) || !signature_alg(alg)) {
      return err("JWKS key type/alg mismatch: RSA key cannot verify " + alg);
    }
    if (!key.n) return err("RSA JWKS key missing 'n'");
    if (!key.e) return err("RSA JWKS key missing 'e'");
    auto n = decode(*key.n), e = decode(*key.e);
    if (!n || !e) return err("Invalid RSA key: members are not base64url");
    auto built = zv::crypto::PublicKey::rsa(*n, *e);
    if (!built) return err("Invalid RSA key: " + built.error());
    return built;
  }
  if (key.kty == "OKP") {
    if (!key.crv) return err("OKP JWKS key missing 'crv'");
    if (alg != "EdDSA") return err("JWKS key type/alg mismatch: OKP key cannot verify " + alg);
    // EdDSA does not settle the curve, since Ed448 goes by the same algorithm name, so crv has to
    // be checked as well.
    if (*key.crv != "Ed25519") {
      return err("JWKS curve mismatch: EdDSA requires Ed25519, got " + *key.crv);
    }
    if (!key.x) return err("OKP JWKS key missing 'x'");
    auto x = decode(*key.x);
    if (!x) return err("Invalid OKP key: x is not base64url");
    auto built = zv::crypto::PublicKey::ed25519(*x);
    if (!built) return err("Invalid OKP key: " + built.error());
    return built;
  }
  return err("Unsupported JWKS key type: " + key.kty);
}

// The token reader proper: one accepted algorithm, then signature, expiry,
// issuer and the claims record, in that order.
// `client_id`: the token's `client_id` claim when it names no `azp` (an
// access token of RFC 9068 names its client so).
zv::Result<JwtClaims> check_token(const JwtExpectations& expect, const CompactJwt& token,
                                  const std::string& alg, const zv::crypto::PublicKey& key,
                                  std::optional<std::string>& client_id) {
  using zv::err;
  // Bites when the key names its own algorithm, for instance a key for RS256 and a header saying
  // PS256. Otherwise alg was copied from this header and the two are equal.
  if (token.header.alg != alg) {
    return err(fmt::format("algorithm {} is not accepted", token.header.alg));
  }
  auto signature = zv::base64url_decode(token.signature);
  if (!signature) return err("signature is not base64url");
  // The limits themselves are accepted: 2048 and 8192 bits pass, 1024 does not. Testing first
  // spares the signature computation for an oversized modulus.
  if (key.is_rsa() && (key.bits() < 2048 || key.bits() > 8192)) {
    return err(fmt::format("invalid signature: RSA modulus of {} bits is outside 2048 to 8192",
                           key.bits()));
  }
  // The dereference relies on build_key having succeeded for this alg, since it lets through only
  // names in signature_alg's table. A new key type there must keep to that.
  if (!zv::crypto::verify_signature(key, *signature_alg(alg), token.signing_input, *signature)) {
    return err("invalid signature");
  }
  auto payload = zv::base64url_decode(token.payload);
  if (!payload) return err("payload is not base64url");
  // One parse: the registered claims are looked up on its value, the claims
  // record is read from the same document (with its positions).
  const zv::json::Document document = zv::json::Document::parse(*payload);
  const auto value = zv::json::read(document, zv::json::any());
  if (!value || !value->is_object()) return err("payload is not a JSON object");
  const nlohmann::json& claims = *value;

  const auto exp = claims.find("exp");
  if (exp == claims.end()) return err("missing required claim 'exp'");
  if (!exp->is_number()) return err("claim 'exp' is not a number");
  // Allows 60 seconds of clock difference: an exp of 1000 still passes at 1060 and fails at 1061.
  // It is read as a double because a JWT time may have a fraction.
  if (exp->get<double>() < static_cast<double>(expect.now - 60)) return err("token has expired");

  const auto iss = claims.find("iss");
  if (iss == claims.end()) return err("missing required claim 'iss'");
  // The type is tested first because get<std::string> throws on any other type. The comparison is
  // exact, so a trailing slash is enough to fail it.
  if (!iss->is_string() || iss->get<std::string>() != expect.issuer) {
    return err("issuer is invalid");
  }
  auto read = read_jwt_claims(document);
  if (!read) return err("claims unreadable: " + read.error());
  // Asked of the raw claims because the record holds an empty azp both when the claim is absent
  // and when it was sent empty. A token that does carry azp is judged by it alone, whatever its
  // client_id says.
  if (!claims.contains("azp")) {
    const auto named = claims.find("client_id");
    if (named != claims.end() && named->is_string()) client_id = named->get<std::string>();
  }
  return read;
}

}  // namespace

zv::Result<CompactJwt> read_compact_jwt(std::string_view token) {
  auto split = split_and_read(token);
  if (!split) return zv::err("Invalid JWT header: " + split.error());
  return split;
}

zv::Result<UserInfo> verify_jwt(const JwtExpectations& expect, std::string_view token,
                                const std::vector<JwksKey>& keys) {
  auto split = read_compact_jwt(token);
  if (!split) return std::move(split).take_error();
  return verify_jwt(expect, *split, keys);
}

zv::Result<UserInfo> verify_jwt(const JwtExpectations& expect, const CompactJwt& token,
                                const std::vector<JwksKey>& keys) {
  using zv::err;
  const JwtHeader& header = token.header;
  if (keys.empty()) return err("No matching JWKS signing key found");

  // The first fit wins and no later key is tried, even if the signature then fails. A key without
  // use counts as a signing key. If the header has a kid, a key without one is passed over; if it
  // has none, the first signing key is taken. With keys a (enc) and b (sig), a token naming b and
  // a token naming no key both get b.
  const JwksKey* chosen = nullptr;
  for (const auto& key : keys) {
    if (key.use && *key.use != "sig") continue;
    if (header.kid && (!key.kid || *key.kid != *header.kid)) continue;
    chosen = &key;
    break;
  }
  if (!chosen) return err("No matching JWKS signing key found");

  std::string alg;
  // The key's own algorithm takes precedence, so a token cannot choose another one for it; the
  // header decides only when the key is silent.
  if (chosen->alg) {
    if (!signature_alg(*chosen->alg)) return err("Unsupported JWKS alg: " + *chosen->alg);
    alg = *chosen->alg;
  } else {
    alg = header.alg;
  }
  auto key = build_key(*chosen, alg);
  if (!key) return std::move(key).take_error();

  std::optional<std::string> client_id;
  auto claims = check_token(expect, token, alg, *key, client_id);
  if (!claims) return err("JWT verification failed: " + claims.error());
  // Set only when the token has no azp. A token with neither claim falls to the other branch,
  // where its empty azp is compared with the expected client.
  if (client_id) {
    if (*client_id != expect.client_id) {
      return err(fmt::format("JWT client_id mismatch: expected '{}', got '{}'", expect.client_id,
                             *client_id));
    }
  } else if (claims->azp != expect.client_id) {
    return err(
        fmt::format("JWT azp mismatch: expected '{}', got '{}'", expect.client_id, claims->azp));
  }
  // The values are positional and the last four are lists of the same type, so swapping two of
  // them would compile and mix up the user's groups and servers.
  return UserInfo{std::move(claims->sub),        std::move(claims->name),
                  std::move(claims->email),      std::move(claims->groups),
                  std::move(claims->rdpservers), std::move(claims->webapps),
                  std::move(claims->sshservers)};
}

}  // namespace vorlix::auth
