// minisign public keys and signatures, and their check (Ed25519 and
// BLAKE2b-512 through OpenSSL).
//
// A public-key file is two lines: an untrusted comment, then the standard
// base64 of "Ed", the 8-byte key id and the 32-byte key. A signature file is
// four lines: an untrusted comment; the base64 of the algorithm ("Ed" signs
// the data itself, "ED" its BLAKE2b-512 digest), the key id and the 64-byte
// signature; "trusted comment: " and its text; the base64 of the 64-byte
// global signature over the signature followed by the trusted comment's text.
//
//   auto key = zv::minisign::parse_public_key(settings_pubkey);
//   auto sig = zv::minisign::parse_signature(manifest_signature);
//   if (key && sig) status = zv::minisign::verify(*key, *sig, installer_bytes);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zv::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Legacy,     // "Ed": the signature covers the data
  Prehashed,  // "ED": the signature covers BLAKE2b-512 of the data
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;  // the text after "untrusted comment: "
  std::string trusted_comment;    // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The public-key file, or the standard base64 of it (the form deployments
// carry in their settings).
Result<PublicKey> parse_public_key(std::string_view text);

// The signature file, or the standard base64 of it (the form release
// manifests carry).
Result<Signature> parse_signature(std::string_view text);

// Checks that the signature was made with this key, that it covers `data`,
// and that the trusted comment is the one that was signed.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// Checks the key id and that the trusted comment is the one that was
// signed: what can be known before the data arrives.
Status verify_comment(const PublicKey& key, const Signature& signature);

// The same check as verify() over data that arrives in pieces, for
// prehashed signatures (a legacy one covers the data itself and needs it
// whole): the pieces are hashed as they come and never kept.
//
//   auto check = zv::minisign::StreamCheck::start(key, sig);  // key id, comment
//   check->update(piece); ...
//   Status st = check->finish();
class StreamCheck {
 public:
  static Result<StreamCheck> start(const PublicKey& key, const Signature& signature);
  void update(std::string_view piece);
  Status finish();

  StreamCheck(StreamCheck&&) noexcept;
  StreamCheck& operator=(StreamCheck&&) noexcept;
  ~StreamCheck();

 private:
  StreamCheck(const PublicKey& key, const Signature& signature);
  struct State;
  std::unique_ptr<State> s_;
};

// The key id as minisign prints it: the little-endian number in upper-case hex.
std::string key_id_text(const KeyId& id);

}  // namespace zv::minisign
