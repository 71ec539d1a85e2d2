// Test helper: real signing keys for the JWS algorithms and tokens signed with
// them, so verification is checked against genuine signatures.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace zv::test {

class SigningKey {
 public:
  // alg: RS*/PS* (RSA of rsa_bits), ES256 (P-256), ES384 (P-384), ES512 (P-521), EdDSA.
  static SigningKey generate(const std::string& alg, int rsa_bits = 2048);
  // The same key pair used for another algorithm of its type (RSA keys are slow to make).
  SigningKey with_alg(const std::string& alg) const;

  const std::string& alg() const { return alg_; }
  // The public JWK: kty and its key members only; tests add kid, alg, use.
  nlohmann::json public_jwk() const;
  // Signs base64url(header).base64url(claims); header gets "alg" unless it has one.
  std::string sign(nlohmann::json header, const nlohmann::json& claims) const;
  // Signature over arbitrary input, JWS form.
  std::string sign_raw(const std::string& input) const;

 private:
  std::string alg_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace zv::test
