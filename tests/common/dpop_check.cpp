/*
 * Splits a compact DPoP proof at its dots, rebuilds the public key from the jwk in its own header
 * and checks the ES256 signature with OpenSSL. check_dpop_proof runs the whole chain: split,
 * signature, then typ, htm, htu and ath, and returns at the first mismatch. Malformed input
 * travels as null JSON or empty strings in DpopProof, so the later steps reject it without
 * exceptions from decoding or parsing.
 */
#include "tests/common/dpop_check.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/base64url.hpp"
#include "base/crypto.hpp"

namespace zv::test {

DpopProof split_dpop_proof(const std::string& proof) {
  DpopProof p;
  const auto a = proof.find('.'), b = proof.rfind('.');
  // Fewer than two dots leave p at its defaults, whose null header and claims callers reject. For
  // "aaa.bbb.cc", a is 3 and b is 7, so the signed text is "aaa.bbb" and the claims are the 3
  // characters from index 4.
  if (a == std::string::npos || a == b) return p;
  p.signing_input = proof.substr(0, b);
  p.header_text = zv::base64url_decode(proof.substr(0, a)).value_or("");
  p.claims_text = zv::base64url_decode(proof.substr(a + 1, b - a - 1)).value_or("");
  p.signature = zv::base64url_decode(proof.substr(b + 1)).value_or("");
  p.header = nlohmann::ordered_json::parse(p.header_text, nullptr, false);
  p.claims = nlohmann::ordered_json::parse(p.claims_text, nullptr, false);
  if (p.header.is_discarded()) p.header = nullptr;
  if (p.claims.is_discarded()) p.claims = nullptr;
  return p;
}

bool dpop_signature_verifies(const DpopProof& p) {
  if (!p.header.is_object() || !p.header.contains("jwk")) return false;
  const auto& jwk = p.header["jwk"];
  if (!jwk.is_object() || !jwk.contains("x") || !jwk.contains("y") || !jwk["x"].is_string() ||
      !jwk["y"].is_string())
    return false;
  const std::string x = zv::base64url_decode(jwk["x"].get<std::string>()).value_or("");
  const std::string y = zv::base64url_decode(jwk["y"].get<std::string>()).value_or("");
  // An uncompressed EC point is the byte 0x04 followed by X and Y. A coordinate that failed to
  // decode is empty here, so the key import below refuses the point and key stays null.
  const std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder only refers to the bytes of point until this call copies them, so point must
  // outlive it.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  // A JWS ES256 signature is r and s at 32 bytes each, so any other length is refused before it is
  // cut in half. EVP_PKEY_free accepts null.
  if (!key || p.signature.size() != 64) {
    EVP_PKEY_free(key);
    return false;
  }

  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto bn = [](std::string_view s) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr);
  };
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
  // EVP_DigestVerify expects DER, hence the re-encoding.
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
  // 0 means a wrong signature and negative values mean an error, so only 1 counts as success.
  return rc == 1;
}

std::string check_dpop_proof(const std::string& proof, std::string_view method,
                             std::string_view url, std::string_view access_token) {
  const DpopProof p = split_dpop_proof(proof);
  if (!p.header.is_object() || !p.claims.is_object()) return "not a JWT";
  if (!dpop_signature_verifies(p)) return "bad signature";
  if (p.header.value("typ", "") != "dpop+jwt") return "typ";
  if (p.claims.value("htm", "") != method) return "htm " + p.claims.value("htm", "");
  if (p.claims.value("htu", "") != url) return "htu " + p.claims.value("htu", "");
  // ath is the base64url text of the raw SHA-256 digest, not of its hex form.
  if (p.claims.value("ath", "") != zv::base64url_encode(zv::crypto::sha256(access_token)))
    return "ath";
  return "";
}

}  // namespace zv::test
