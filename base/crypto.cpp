/*
 * Wraps OpenSSL for hashing, random bytes, deterministic P-256 signing and signature checks.
 * Signing runs from P256Key::sign_sha256 through Rfc6979Nonces, whose HMAC state turns key and
 * digest into candidate nonces, to plain big-number arithmetic for r and s. Checking starts from a
 * PublicKey, and verify_signature matches its type to the algorithm before it hands the data to
 * OpenSSL. Numbers cross the interface as big-endian byte strings and are held inside as owned
 * BIGNUMs. OpenSSL queues its errors per thread, which is why openssl_error and verify_signature
 * empty that queue.
 */
#include "base/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <new>
#include <vector>

namespace zv::crypto {
namespace {

// BN_clear_free wipes the number before releasing it. The same deleter serves public and secret
// values, so a Bn holding a scalar or nonce needs no wipe of its own.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Bn bn_from(std::string_view be) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(be.data()),
                      static_cast<int>(be.size()), nullptr));
}

// Left-pads with zero bytes to exactly len: the value 1 with len 32 gives 31 zero bytes and then
// 0x01. The number must fit in len bytes. The fixed width is what lets r and s, or x and y, be
// joined without a separator.
std::string bn_to(const BIGNUM* b, std::size_t len) {
  std::string out(len, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(len));
  return out;
}

// Reports the oldest queued error and drops the others, so that a later failure does not pick up a
// stale message. The fallback is used when OpenSSL queued nothing.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// EdDSA yields null on purpose: Ed25519 hashes inside the algorithm, and EVP_DigestVerifyInit
// expects no digest for it.
const EVP_MD* digest_of(SigAlg alg) {
  switch (alg) {
    case SigAlg::RS256:
    case SigAlg::PS256:
    case SigAlg::ES256:
      return EVP_sha256();
    case SigAlg::RS384:
    case SigAlg::PS384:
    case SigAlg::ES384:
      return EVP_sha384();
    case SigAlg::RS512:
    case SigAlg::PS512:
      return EVP_sha512();
    case SigAlg::EdDSA:
      return nullptr;
  }
  return nullptr;
}

std::unique_ptr<EC_GROUP, GroupFree> p256() {
  return std::unique_ptr<EC_GROUP, GroupFree>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // If this throws, s_ is already constructed, so its State is destroyed and the context is freed
  // even though ~Sha256 does not run.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(s_->ctx, data.data(), data.size()); }

std::string Sha256::finish() {
  unsigned char out[32] = {};
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading the bytes as unsigned keeps both digit indexes within 0 to 15 for bytes from 0x80 up:
  // 0xAF gives index 10, then 15, hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of zero succeeds with an empty string and does not touch the random source.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return err("system random source failed: " + openssl_error("RAND_bytes"));
  }
  return out;
}

Result<std::uint64_t> random_u64() {
  auto bytes = random_bytes(8);
  if (!bytes) return std::move(bytes).take_error();
  std::uint64_t v = 0;
  // The first byte ends up as the most significant one.
  for (unsigned char c : *bytes) v = v << 8 | c;
  return v;
}

// ---- RFC 6979 ----

struct Rfc6979Nonces::State {
  Bn q;
  int qlen = 0;          // bits
  std::size_t rlen = 0;  // bytes
  std::string k;         // HMAC key
  std::string v;
  // True until next() has run once. It tells next() whether an earlier candidate must be stepped
  // past first.
  bool first = true;

  // bits2int: the leftmost qlen bits of the octets as an integer.
  Bn bits2int(std::string_view octets) const {
    Bn out = bn_from(octets);
    const int tlen = static_cast<int>(octets.size() * 8);
    // The length is counted from the octets, not from the number, because leading zero bytes count
    // in bits2int. A 48-byte digest with a 256-bit q loses its low 384 - 256 = 128 bits.
    if (tlen > qlen) BN_rshift(out.get(), out.get(), tlen - qlen);
    return out;
  }
};

// Seeds the HMAC key and value from the private key and the digest in two rounds, told apart by a
// 0x00 and a 0x01 byte. The same inputs give the same sequence, so signatures are repeatable
// without a random source.
Rfc6979Nonces::Rfc6979Nonces(std::string_view q, std::string_view x, std::string_view h1)
    : s_(std::make_unique<State>()) {
  s_->q = bn_from(q);
  s_->qlen = BN_num_bits(s_->q.get());
  // Rounds up to whole bytes: 256 bits give 32, 521 bits give 66.
  s_->rlen = static_cast<std::size_t>((s_->qlen + 7) / 8);
  // int2octets(x) and bits2octets(h1) = int2octets(bits2int(h1) mod q).
  const std::string xo = bn_to(bn_from(x).get(), s_->rlen);
  Bn z1 = s_->bits2int(h1);
  Bn z2(BN_new());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  // Cutting to qlen bits can still leave a value of q or more, so it is reduced once more before
  // it becomes octets.
  BN_nnmod(z2.get(), z1.get(), s_->q.get(), ctx.get());
  const std::string ho = bn_to(z2.get(), s_->rlen);

  s_->v.assign(32, '\x01');
  s_->k.assign(32, '\x00');
  // The separator is added as a char. As a string literal, "\x00" would end at once and add
  // nothing, which would change every nonce.
  s_->k = hmac_sha256(s_->k, s_->v + '\x00' + xo + ho);
  s_->v = hmac_sha256(s_->k, s_->v);
  s_->k = hmac_sha256(s_->k, s_->v + '\x01' + xo + ho);
  s_->v = hmac_sha256(s_->k, s_->v);
  // xo is a copy of the private key. OPENSSL_cleanse is used because a plain memset just before
  // the end of a lifetime may be optimised away.
  OPENSSL_cleanse(const_cast<char*>(xo.data()), xo.size());
}

Rfc6979Nonces::~Rfc6979Nonces() {
  if (s_) {
    OPENSSL_cleanse(s_->k.data(), s_->k.size());
    OPENSSL_cleanse(s_->v.data(), s_->v.size());
  }
}

// Loops until a candidate lies in range, so there is no failure to report. A caller that could not
// use the last nonce just calls again: the state moves on before the next candidate is drawn.
std::string Rfc6979Nonces::next() {
  for (;;) {
    if (!s_->first) {
      // A candidate was rejected (out of range, or r or s came out zero).
      s_->k = hmac_sha256(s_->k, s_->v + '\x00');
      s_->v = hmac_sha256(s_->k, s_->v);
    }
    s_->first = false;
    std::string t;
    // Each round adds 32 bytes. A 256-bit q needs one round; a 521-bit q needs three, since 64
    // bytes are 512 bits, and bits2int then cuts the 768 bits down to 521.
    while (t.size() * 8 < static_cast<std::size_t>(s_->qlen)) {
      s_->v = hmac_sha256(s_->k, s_->v);
      t += s_->v;
    }
    Bn k = s_->bits2int(t);
    // Values outside the range are thrown away, not reduced modulo q, because a reduction would
    // make small nonces more likely than large ones.
    if (!BN_is_zero(k.get()) && BN_cmp(k.get(), s_->q.get()) < 0) return bn_to(k.get(), s_->rlen);
  }
}

// ---- P-256 ----

P256Key::P256Key(P256Key&&) noexcept = default;
P256Key& P256Key::operator=(P256Key&&) noexcept = default;
P256Key::~P256Key() { OPENSSL_cleanse(d_.data(), d_.size()); }

Result<P256Key> P256Key::generate() {
  auto group = p256();
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  for (;;) {
    auto bytes = random_bytes(32);
    if (!bytes) return std::move(bytes).take_error();
    Bn d = bn_from(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    // Out-of-range draws are repeated for an even spread over the range. The order is close to
    // 2^256, so a second draw is rare.
    if (BN_cmp(d.get(), n) >= 0 || BN_is_zero(d.get())) continue;
    return from_private(bn_to(d.get(), 32));
  }
}

// Takes exactly 32 bytes with a value from 1 to n-1, and derives the public point from them.
// generate() ends here too, so both ways to a key share the same checks.
Result<P256Key> P256Key::from_private(std::string_view d) {
  auto group = p256();
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  Bn scalar = bn_from(d);
  if (d.size() != 32 || BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), n) >= 0) {
    return err("P-256 private scalar out of range");
  }
  // Set before the multiplication, so that OpenSSL picks code whose running time does not depend
  // on the scalar.
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  std::unique_ptr<EC_POINT, PointFree> pub(EC_POINT_new(group.get()));
  Bn x(BN_new()), y(BN_new());
  // The scalar stands in the generator's position and the other point and factor are null, so this
  // computes scalar times G.
  if (!EC_POINT_mul(group.get(), pub.get(), scalar.get(), nullptr, nullptr, ctx.get()) ||
      !EC_POINT_get_affine_coordinates(group.get(), pub.get(), x.get(), y.get(), ctx.get())) {
    return err("P-256 public point: " + openssl_error("point multiplication failed"));
  }
  P256Key key;
  key.d_ = std::string(d);
  key.x_ = bn_to(x.get(), 32);
  key.y_ = bn_to(y.get(), 32);
  return key;
}

// Computes r and s directly from big numbers and returns them as 64 raw bytes, the form
// verify_signature expects for ES256. The same key and message give the same signature each time.
Result<std::string> P256Key::sign_sha256(std::string_view message) const {
  auto group = p256();
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  const std::string h = sha256(message);
  Bn z = bn_from(h);  // qlen equals the digest length: bits2int is the plain integer
  Bn d = bn_from(d_);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Rfc6979Nonces nonces(bn_to(n, 32), d_, h);
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  Bn rx(BN_new()), r(BN_new()), s(BN_new()), kinv(BN_new()), t(BN_new());
  // The bound guards against an endless loop. A pass is repeated just when r or s is zero, which
  // is practically unheard of, and each pass takes a new nonce from the same sequence.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string kb = nonces.next();
    Bn k = bn_from(kb);
    OPENSSL_cleanse(kb.data(), kb.size());
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // r is the x coordinate of k times G, reduced modulo n. The reduction matters because the
    // field prime of P-256 is larger than n, so x may exceed n.
    if (!EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group.get(), point.get(), rx.get(), nullptr, ctx.get()) ||
        !BN_nnmod(r.get(), rx.get(), n, ctx.get())) {
      return err("ECDSA signing failed: " + openssl_error("point multiplication failed"));
    }
    // A zero r would drop the private key out of the equation for s, and verifiers refuse it.
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (z + r d) mod n
    if (!BN_mod_inverse(kinv.get(), k.get(), n, ctx.get()) ||
        !BN_mod_mul(t.get(), r.get(), d.get(), n, ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), z.get(), n, ctx.get()) ||
        !BN_mod_mul(s.get(), kinv.get(), t.get(), n, ctx.get())) {
      return err("ECDSA signing failed: " + openssl_error("modular arithmetic failed"));
    }
    if (BN_is_zero(s.get())) continue;
    return bn_to(r.get(), 32) + bn_to(s.get(), 32);
  }
  return err("ECDSA signing failed: no usable nonce");
}

// ---- signature checks ----

PublicKey PublicKey::adopt(EVP_PKEY* key) {
  PublicKey out;
  // The shared_ptr carries EVP_PKEY_free as its deleter, so copies of a PublicKey share one key,
  // which is released with the last of them.
  out.key_.reset(key, EVP_PKEY_free);
  return out;
}

int PublicKey::bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }
bool PublicKey::is_rsa() const { return key_ && EVP_PKEY_is_a(key_.get(), "RSA"); }

namespace {

// Builds a key of the named type from the collected parameters and has OpenSSL check it. "what" is
// the message used when OpenSSL gives no reason of its own. The caller keeps the builder.
Result<PublicKey> from_params(const char* type, OSSL_PARAM_BLD* bld, std::string_view what) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Freed before the result is looked at, so both outcomes release it; a null pointer is accepted.
  OSSL_PARAM_free(params);
  if (!ok) return err(openssl_error(what));
  // Adopted before the check, so that a key which fails it is released on return.
  PublicKey out = PublicKey::adopt(key);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new(key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return err(openssl_error(what));
  return out;
}

}  // namespace

Result<PublicKey> PublicKey::rsa(std::string_view n, std::string_view e) {
  if (n.empty()) return err("empty modulus");
  if (e.empty()) return err("empty exponent");
  Bn bn_n = bn_from(n), bn_e = bn_from(e);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  // The builder keeps pointers to the numbers until from_params converts them, so bn_n and bn_e
  // must live until that call.
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  return from_params("RSA", bld.get(), "invalid RSA public key");
}

Result<PublicKey> PublicKey::ec(std::string_view curve, std::string_view x, std::string_view y) {
  std::size_t size = 0;
  if (curve == "P-256")
    size = 32;
  else if (curve == "P-384")
    size = 48;
  else
    return err("unsupported curve " + std::string(curve));
  // The exact size matters because the two halves are joined without a mark between them: 31 and
  // 33 bytes would also add up to 64 and be read as a different point.
  if (x.size() != size || y.size() != size) {
    return err("coordinates must be " + std::to_string(size) + " bytes each");
  }
  // 0x04 marks an uncompressed point, giving 1 + 2*32 = 65 bytes for P-256 and 97 for P-384.
  std::string point = "\x04" + std::string(x) + std::string(y);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.data(),
                                  curve.size());
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return from_params("EC", bld.get(), "point is not on the curve");
}

Result<PublicKey> PublicKey::ed25519(std::string_view raw) {
  if (raw.size() != 32) return err("Ed25519 public key must be 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!key) return err(openssl_error("invalid Ed25519 public key"));
  return adopt(key);
}

// Every failure, from a missing key to a wrong key type or a bad signature, comes back as plain
// false. The key has to fit the algorithm, so the algorithm named in a token cannot make a key
// serve another scheme.
bool verify_signature(const PublicKey& key, SigAlg alg, std::string_view data,
                      std::string_view signature) {
  if (!key.get()) return false;
  std::string sig(signature);
  if (alg == SigAlg::ES256 || alg == SigAlg::ES384) {
    const std::size_t half = alg == SigAlg::ES256 ? 32 : 48;
    // The curve is tied to the algorithm as well: ES256 needs a 256-bit EC key and 64 signature
    // bytes, ES384 a 384-bit key and 96.
    if (!EVP_PKEY_is_a(key.get(), "EC") || EVP_PKEY_get_bits(key.get()) != int(half * 8) ||
        signature.size() != 2 * half) {
      return false;
    }
    ECDSA_SIG* es = ECDSA_SIG_new();
    // OpenSSL verifies ECDSA signatures in DER form, so the raw halves are re-encoded.
    // ECDSA_SIG_set0 takes over both numbers, hence release(); ECDSA_SIG_free later frees them.
    ECDSA_SIG_set0(es, bn_from(signature.substr(0, half)).release(),
                   bn_from(signature.substr(half)).release());
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (len <= 0) return false;
    sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  } else if (alg == SigAlg::EdDSA) {
    if (!EVP_PKEY_is_a(key.get(), "ED25519")) return false;
  } else if (!key.is_rsa()) {
    // The algorithms left at this point are the RS and PS families, which all need an RSA key.
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and must not be freed separately. The settings below have to be made
  // between this call and EVP_DigestVerify.
  if (EVP_DigestVerifyInit(md.get(), &pctx, digest_of(alg), nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  if (alg == SigAlg::PS256 || alg == SigAlg::PS384 || alg == SigAlg::PS512) {
    // JWS fixes the PSS parameters: MGF1 with the same hash, and a salt as long as the digest. The
    // RS algorithms keep OpenSSL's default PKCS #1 v1.5 padding.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest_of(alg)) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  const int rc =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  // A result of 0 means a mismatch and a negative one an error, so a test for non-zero would
  // accept errors.
  return rc == 1;
}

}  // namespace zv::crypto
