/*
 * Makes real RSA, EC and Ed25519 key pairs with OpenSSL, exports their public halves as JWKs and
 * signs tokens with them. A SigningKey pairs a shared key with an algorithm name, and that name,
 * not the key, selects digest, padding and signature layout in sign_raw. sign builds the token
 * text and leaves the cryptography to sign_raw.
 */
#include "tests/common/jwt_forge.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "base/base64url.hpp"

namespace zv::test {
namespace {

// Ed25519 hashes internally, and OpenSSL demands a null digest for it. Names that end in neither
// 256 nor 384 fall through to SHA-512.
const EVP_MD* md_of(const std::string& alg) {
  if (alg == "EdDSA") return nullptr;
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  return EVP_sha512();
}

// Gives the number as big-endian bytes without leading zeros, the form a JWK wants for n and e.
// EVP_PKEY_get_bn_param allocates bn because it starts as null, so it is freed here.
std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

SigningKey SigningKey::generate(const std::string& alg, int rsa_bits) {
  SigningKey out;
  out.alg_ = alg;
  EVP_PKEY* key = nullptr;
  if (alg.starts_with("RS") || alg.starts_with("PS")) {
    key = EVP_RSA_gen(static_cast<unsigned>(rsa_bits));
  } else if (alg == "ES256") {
    key = EVP_EC_gen("P-256");
  } else if (alg == "ES384") {
    key = EVP_EC_gen("P-384");
  } else if (alg == "ES512") {
    key = EVP_EC_gen("P-521");
  } else if (alg == "EdDSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  // An unknown algorithm name matches no branch above and ends here too, as does a failed
  // generation.
  if (!key) throw std::runtime_error("cannot make a key for " + alg);
  out.key_.reset(key, EVP_PKEY_free);
  return out;
}

SigningKey SigningKey::with_alg(const std::string& alg) const {
  // The copy shares the key pair through the shared_ptr; only the name differs. Nothing here
  // checks that the new name suits the key's type.
  SigningKey out = *this;
  out.alg_ = alg;
  return out;
}

nlohmann::json SigningKey::public_jwk() const {
  EVP_PKEY* key = key_.get();
  if (EVP_PKEY_is_a(key, "RSA")) {
    return {{"kty", "RSA"},
            {"n", base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_N))},
            {"e", base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_E))}};
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    unsigned char point[256];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    // The point is 0x04, X, Y with equal halves. P-256 gives 65 bytes, so half is (65 - 1) / 2 =
    // 32; P-521 gives 133 bytes and half is 66.
    const std::size_t half = (len - 1) / 2;
    const std::string raw(reinterpret_cast<char*>(point) + 1, len - 1);
    const char* crv = half == 32 ? "P-256" : half == 48 ? "P-384" : "P-521";
    return {{"kty", "EC"},
            {"crv", crv},
            {"x", base64url_encode(raw.substr(0, half))},
            {"y", base64url_encode(raw.substr(half))}};
  }
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  return {{"kty", "OKP"},
          {"crv", "Ed25519"},
          {"x", base64url_encode(std::string(reinterpret_cast<char*>(raw), len))}};
}

std::string SigningKey::sign_raw(const std::string& input) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // pctx belongs to md and is freed with it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(md, &pctx, md_of(alg_), nullptr, key_.get());
  // JWS fixes the PSS parameters: MGF1 uses the same hash as the message, and the salt is as long
  // as the digest.
  if (alg_.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md_of(alg_));
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  // The first call only asks for the largest possible size. A DER-encoded ECDSA signature can turn
  // out shorter, so the string is cut to the real length after the second call. Ed25519 works only
  // through this one-shot call, not through separate updates.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  if (alg_.starts_with("ES")) {  // DER to the JWS form r || s
    // ES512 uses P-521, whose 521 bits need 66 bytes. BN_bn2binpad fills with leading zeros, so r
    // and s keep their fixed width even when a value is small.
    const std::size_t half = alg_ == "ES256" ? 32 : alg_ == "ES384" ? 48 : 66;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    std::string raw(2 * half, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), int(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + half,
                 int(half));
    ECDSA_SIG_free(es);
    return raw;
  }
  return sig;
}

std::string SigningKey::sign(nlohmann::json header, const nlohmann::json& claims) const {
  // An "alg" given by the caller stays in the header while the signature still follows alg_, so a
  // token can claim a different algorithm from the one that signed it.
  if (!header.contains("alg")) header["alg"] = alg_;
  const std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return input + "." + base64url_encode(sign_raw(input));
}

}  // namespace zv::test
