/*
 * Checks signing, key loading, random numbers and hashing against published values and against
 * each other. The fixed vectors pin down the exact nonce and signature bytes, while freshly
 * generated keys are tested by verifying their signatures through a public key rebuilt from the
 * coordinates. Two small hex helpers convert between the raw byte strings the crypto code uses and
 * the printed form of the vectors.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <set>

namespace {

using zv::crypto::P256Key;

std::string unhex(std::string_view hex) {
  std::string out;
  // Digits are taken in pairs, so an odd last digit is dropped silently. A pair that does not
  // start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string upper_hex(std::string_view bytes) {
  std::string h = zv::crypto::to_hex(bytes);
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// RFC 6979 A.2.5: P-256 with SHA-256.
constexpr char kD[] = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// The order of the P-256 group. A private scalar must lie between 1 and this value minus 1.
constexpr char kN[] = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

TEST(Rfc6979, P256Sha256Vectors) {
  auto key = P256Key::from_private(unhex(kD));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(upper_hex(key->x()), "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");
  EXPECT_EQ(upper_hex(key->y()), "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");

  struct Case {
    const char* message;
    const char* k;
    const char* r;
    const char* s;
  };
  const Case cases[] = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const auto& c : cases) {
    // The nonce is compared on its own before the signature, so a failure shows whether the
    // derivation of k or the later arithmetic went wrong.
    zv::crypto::Rfc6979Nonces nonces(unhex(kN), unhex(kD), zv::crypto::sha256(c.message));
    EXPECT_EQ(upper_hex(nonces.next()), c.k) << c.message;
    auto sig = key->sign_sha256(c.message);
    ASSERT_TRUE(sig.ok());
    // The signature is r followed by s, 32 bytes each, with no DER wrapping. Both halves keep
    // their full width: the s of "test" starts with the digit 0 and must still fill its 32 bytes.
    EXPECT_EQ(upper_hex(sig->substr(0, 32)), c.r) << c.message;
    EXPECT_EQ(upper_hex(sig->substr(32)), c.s) << c.message;
  }
}

TEST(P256Key, GeneratedKeysSignWhatOpenSslVerifies) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key.ok());
  auto other = P256Key::generate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(key->x(), other->x());

  auto pub = zv::crypto::PublicKey::ec("P-256", key->x(), key->y());
  ASSERT_TRUE(pub.ok()) << pub.error();
  auto sig = key->sign_sha256("header.claims");
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(verify_signature(*pub, zv::crypto::SigAlg::ES256, "header.claims", *sig));
  EXPECT_FALSE(verify_signature(*pub, zv::crypto::SigAlg::ES256, "header.claimz", *sig));
  // Deterministic: the same input gives the same signature.
  EXPECT_EQ(*key->sign_sha256("header.claims"), *sig);
}

TEST(P256Key, RejectsScalarsOutsideTheGroup) {
  // Zero, the order itself and the largest 32-byte number are all out of range. The 31-byte scalar
  // would be in range as a number, so only its length can rule it out.
  for (const std::string& d : {std::string(32, '\0'), unhex(kN), std::string(32, '\xff'),
                               std::string(31, '\x01')}) {
    EXPECT_FALSE(P256Key::from_private(d).ok());
  }
}

TEST(Random, DrawsDiffer) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 8; ++i) {
    auto v = zv::crypto::random_u64();
    ASSERT_TRUE(v.ok());
    seen.insert(*v);
  }
  // A repeat among eight independent 64-bit draws has a chance of about 28 in 2^64, so a smaller
  // set points to a broken generator rather than bad luck.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(zv::crypto::to_hex(zv::crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
