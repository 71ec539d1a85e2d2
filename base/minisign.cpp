/*
 * Parses minisign keys and signatures and checks data against them. Both parsers first reduce
 * their input to the plain document, split it into lines, and cut fixed-size fields out of the
 * decoded base64 after checking its length. A check then goes from key id to data signature to
 * trusted comment, and the first failure ends it. Data can be given whole or hashed piece by
 * piece; both ways end in the same comment check.
 */
#include "base/minisign.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/base64url.hpp"
#include "base/crypto.hpp"

namespace zv::minisign {
namespace {

// Has no trailing space, unlike the trusted prefix below: the space after this colon is optional
// and untrusted_text() drops it when present.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The document itself, or the document decoded from base64.
Result<std::string> document_of(std::string_view text, std::string_view what) {
  // Trimming also removes the final newline, which lines_of() would otherwise turn into an extra
  // empty line and so break the exact line counts the parsers demand.
  const std::string_view body = trim(text);
  if (body.starts_with(kUntrusted)) return std::string(body);
  // Empty text skips decoding and gets the same error as text that is not base64.
  auto decoded = body.empty() ? std::nullopt : base64_decode(body);
  if (!decoded) return err(fmt::format("{} is neither a minisign file nor base64 of one", what));
  // White space around the file counts as little as around the text itself.
  const std::string_view file = trim(*decoded);
  if (!file.starts_with(kUntrusted))
    return err(fmt::format("{} does not begin with an untrusted comment", what));
  return std::string(file);
}

// Lines without their CR LF or LF ending.
std::vector<std::string_view> lines_of(std::string_view doc) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = doc.find('\n');
    // When no newline is left, nl is npos and substr takes the rest, so the last line needs no
    // ending. "a\r\nb" gives "a" and "b"; an empty text gives one empty line.
    std::string_view line = doc.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    doc.remove_prefix(nl + 1);
  }
  return lines;
}

std::string untrusted_text(std::string_view line) {
  line.remove_prefix(kUntrusted.size());
  if (line.starts_with(' ')) line.remove_prefix(1);
  return std::string(line);
}

// Copies exactly N bytes without looking at the length of the source, so callers must have checked
// the decoded size first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto doc = document_of(text, "public key");
  if (!doc) return std::move(doc).take_error();
  const auto lines = lines_of(*doc);
  if (lines.size() != 2) return err("public key must have exactly two lines");
  auto raw = base64_decode(trim(lines[1]));
  // 2 algorithm bytes + 8 key id bytes + 32 key bytes = 42, which makes the fixed offsets 2 and 10
  // below valid.
  if (!raw || raw->size() != 42) return err("public key line is not a base64 Ed25519 key");
  if (raw->compare(0, 2, "Ed") != 0) return err("public key algorithm is not Ed25519");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto doc = document_of(text, "signature");
  if (!doc) return std::move(doc).take_error();
  const auto lines = lines_of(*doc);
  if (lines.size() != 4) return err("signature must have exactly four lines");
  Signature sig;
  sig.untrusted_comment = untrusted_text(lines[0]);

  auto raw = base64_decode(trim(lines[1]));
  // 2 algorithm bytes + 8 key id bytes + 64 signature bytes = 74.
  if (!raw || raw->size() != 74) return err("signature line is not a base64 Ed25519 signature");
  // The two spellings differ only in the case of the second letter, so the comparison must stay
  // case-sensitive. The choice decides whether the signature is checked over the data or over its
  // digest.
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "Ed") {
    sig.algorithm = Algorithm::Legacy;
  } else if (alg == "ED") {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return err("signature algorithm is neither Ed nor ED");
  }
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));

  if (!lines[2].starts_with(kTrusted)) return err("signature has no trusted comment");
  // Kept byte for byte, inner and trailing spaces included, because the global signature covers
  // this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return err("global signature is not a base64 signature");
  copy_to(sig.global_signature, *global);
  return sig;
}

namespace {

// Ed25519 over the bytes as given (for "ED" signatures: their digest).
bool ed25519_verifies(const std::array<std::uint8_t, 32>& key,
                      const std::array<std::uint8_t, 64>& signature, std::string_view bytes) {
  // A key that cannot be loaded counts as a failed verification, not as a separate error.
  auto public_key =
      crypto::PublicKey::ed25519({reinterpret_cast<const char*>(key.data()), key.size()});
  return public_key && crypto::verify_signature(
                           *public_key, crypto::SigAlg::EdDSA, bytes,
                           {reinterpret_cast<const char*>(signature.data()), signature.size()});
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Blake2b = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A BLAKE2b-512 hash under way; empty when it could not be started.
Blake2b blake2b_start() {
  Blake2b ctx(EVP_MD_CTX_new());
  // A context that fails to initialise is dropped, so callers have a single null test for every
  // start failure.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) ctx.reset();
  // OpenSSL queues errors per thread; clearing the queue keeps a failure here from showing up in
  // an unrelated later call.
  ERR_clear_error();
  return ctx;
}

// Ends the hash, so the context takes no more data afterwards. Gives nullopt for a null context,
// which is how an earlier start or update failure reaches the caller.
std::optional<std::string> blake2b_finish(const Blake2b& ctx) {
  std::string digest(64, '\0');
  unsigned int len = 0;
  if (!ctx ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len) != 1 ||
      len != digest.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return digest;
}

// Run before any cryptography, so a signature made with another key is reported with both ids
// instead of as a plain mismatch.
Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) {
    return err(fmt::format("signature key id {} does not match public key id {}",
                           key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  return {};
}

}  // namespace

Status verify_comment(const PublicKey& key, const Signature& signature) {
  if (auto st = check_key_id(key, signature); !st) return st;
  // Rebuilds the signed message: the 64 raw signature bytes followed directly by the comment text,
  // without its prefix. This ties the comment to this one signature, so a comment taken from
  // another signature fails.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!ed25519_verifies(key.key, signature.global_signature, signed_comment)) {
    return err("trusted comment does not match its signature");
  }
  return {};
}

// Holds copies of the key and signature, so the caller's objects need not outlive the check.
struct StreamCheck::State {
  PublicKey key;
  Signature signature;
  Blake2b hash;
};

StreamCheck::StreamCheck(const PublicKey& key, const Signature& signature)
    : s_(std::make_unique<State>(State{key, signature, blake2b_start()})) {}
// Defined here, with the assignment and destructor, because the unique_ptr needs the complete
// State to delete it.
StreamCheck::StreamCheck(StreamCheck&&) noexcept = default;
StreamCheck& StreamCheck::operator=(StreamCheck&&) noexcept = default;
StreamCheck::~StreamCheck() = default;

Result<StreamCheck> StreamCheck::start(const PublicKey& key, const Signature& signature) {
  if (auto st = check_key_id(key, signature); !st) return std::move(st).take_error();
  // A legacy signature is refused up front, since its data would have to be kept until the end.
  // The trusted comment is not looked at until finish().
  if (signature.algorithm != Algorithm::Prehashed)
    return err("a legacy signature cannot be checked piece by piece");
  return StreamCheck(key, signature);
}

void StreamCheck::update(std::string_view piece) {
  // A failed update leaves the hash unusable, and finish says so.
  if (s_->hash && EVP_DigestUpdate(s_->hash.get(), piece.data(), piece.size()) != 1) {
    s_->hash.reset();
    ERR_clear_error();
  }
}

// Call once, after the last update(): it finalises the hash. Data already handed out piece by
// piece counts as verified only when this returns success.
Status StreamCheck::finish() {
  const auto digest = blake2b_finish(s_->hash);
  if (!digest) return err("signature check failed: cannot hash the data");
  if (!ed25519_verifies(s_->key.key, s_->signature.signature, *digest))
    return err("signature does not match the data");
  return verify_comment(s_->key, s_->signature);
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (auto st = check_key_id(key, signature); !st) return st;
  bool verified = false;
  if (signature.algorithm == Algorithm::Prehashed) {
    Blake2b hash = blake2b_start();
    // Resetting on failure lets blake2b_finish() report it as a hashing error, so it is never
    // mistaken for a bad signature.
    if (hash && EVP_DigestUpdate(hash.get(), data.data(), data.size()) != 1) hash.reset();
    const auto digest = blake2b_finish(hash);
    if (!digest) return err("signature check failed: cannot hash the data");
    verified = ed25519_verifies(key.key, signature.signature, *digest);
  } else {
    verified = ed25519_verifies(key.key, signature.signature, data);
  }
  if (!verified) return err("signature does not match the data");
  // Reached only once the data signature holds, so success means both signatures verified.
  return verify_comment(key, signature);
}

std::string key_id_text(const KeyId& id) {
  std::uint64_t n = 0;
  // Walks from the last byte down, making byte 0 the lowest: 01 02 followed by six zeros prints as
  // 0000000000000201. Testing before decrementing lets the unsigned index stop at zero.
  for (std::size_t i = id.size(); i-- > 0;) n = n << 8 | id[i];
  return fmt::format("{:016X}", n);
}

}  // namespace zv::minisign
