// Cryptographic primitives on OpenSSL: digests, the system's random source,
// P-256 signing with deterministic nonces (RFC 6979) and the signature checks
// of JSON Web Signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace zv::crypto {

// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// SHA-256 over data that arrives in pieces (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The raw 32-byte digest; the object is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// Lowercase hexadecimal.
std::string to_hex(std::string_view bytes);

// From the system's cryptographic random source.
Result<std::string> random_bytes(std::size_t count);
Result<std::uint64_t> random_u64();

// The nonce sequence of RFC 6979 §3.2 with HMAC-SHA-256, for a group of order q
// (big-endian), private key x (big-endian, below q) and message digest h1.
// Each next() gives the following candidate k in [1, q-1] as int2octets(k).
class Rfc6979Nonces {
 public:
  Rfc6979Nonces(std::string_view q, std::string_view x, std::string_view h1);
  ~Rfc6979Nonces();
  Rfc6979Nonces(const Rfc6979Nonces&) = delete;
  Rfc6979Nonces& operator=(const Rfc6979Nonces&) = delete;
  std::string next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// An ECDSA P-256 key pair whose private scalar stays in this object.
class P256Key {
 public:
  // Scalar drawn as 32 random bytes, drawn again until it is in [1, n-1].
  static Result<P256Key> generate();
  static Result<P256Key> from_private(std::string_view d);  // 32 bytes big-endian

  P256Key(P256Key&&) noexcept;
  P256Key& operator=(P256Key&&) noexcept;
  ~P256Key();

  // Affine coordinates of the public point, 32 bytes big-endian each.
  const std::string& x() const { return x_; }
  const std::string& y() const { return y_; }

  // ECDSA over SHA-256(message) with the RFC 6979 nonce; r then s, 32 bytes each.
  Result<std::string> sign_sha256(std::string_view message) const;

 private:
  P256Key() = default;
  std::string d_;
  std::string x_;
  std::string y_;
};

// The JWS algorithms whose signatures can be checked.
enum class SigAlg { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA };

// A public key for signature checks.
class PublicKey {
 public:
  // Modulus and exponent big-endian.
  static Result<PublicKey> rsa(std::string_view n, std::string_view e);
  // curve "P-256" or "P-384"; x and y the field-sized big-endian coordinates.
  static Result<PublicKey> ec(std::string_view curve, std::string_view x, std::string_view y);
  static Result<PublicKey> ed25519(std::string_view raw);
  // Takes ownership of an EVP_PKEY (tests and callers holding one already).
  static PublicKey adopt(EVP_PKEY* key);

  int bits() const;
  bool is_rsa() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Checks a JWS signature: raw r||s for ECDSA, the plain signature otherwise.
bool verify_signature(const PublicKey& key, SigAlg alg, std::string_view data,
                      std::string_view signature);

}  // namespace zv::crypto
