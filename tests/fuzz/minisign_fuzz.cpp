// minisign public keys and signatures. The input is a key text, a NUL byte,
// a signature text, a NUL byte and the signed data.
#include "base/base64url.hpp"
#include "base/minisign.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

namespace ms = zv::minisign;

bool file_form(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n'))
    text.remove_prefix(1);
  return text.starts_with("untrusted comment:");
}

bool same(const ms::Signature& a, const ms::Signature& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.untrusted_comment == b.untrusted_comment && a.trusted_comment == b.trusted_comment &&
         a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [key_text, rest] = zv::fuzz::split_at_nul(zv::fuzz::text_of(data, size));
  const auto [sig_text, signed_data] = zv::fuzz::split_at_nul(rest);

  auto key = ms::parse_public_key(key_text);
  auto sig = ms::parse_signature(sig_text);
  // A file and its base64 (the form settings and manifests carry) read alike.
  if (key && file_form(key_text)) {
    auto again = ms::parse_public_key(zv::base64_encode(key_text));
    ZV_FUZZ_CHECK(again && again->key_id == key->key_id && again->key == key->key);
  }
  if (sig && file_form(sig_text)) {
    auto again = ms::parse_signature(zv::base64_encode(sig_text));
    ZV_FUZZ_CHECK(again && same(*again, *sig));
  }
  if (!key || !sig) return 0;
  ZV_FUZZ_CHECK(ms::key_id_text(key->key_id).size() == 16);

  if (ms::verify(*key, *sig, signed_data).ok()) {
    // An accepted signature covers every byte of the data and the trusted
    // comment.
    if (!signed_data.empty()) {
      std::string changed(signed_data);
      changed.back() ^= 1;
      ZV_FUZZ_CHECK(!ms::verify(*key, *sig, changed).ok());
    }
    ms::Signature other = *sig;
    other.trusted_comment += " ";
    ZV_FUZZ_CHECK(!ms::verify(*key, other, signed_data).ok());
  }
  return 0;
}
