// Text bodies decoded by their byte-order mark or the Content-Type's
// charset. Input: the Content-Type, a NUL, the body.
#include "base/http.hpp"
#include "base/text.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = zv::fuzz::split_at_nul(zv::fuzz::text_of(data, size));
  const std::string text = zv::http::decode_text(body, content_type);
  // Whatever the label and the bytes, the text is well-formed UTF-8.
  ZV_FUZZ_CHECK(zv::text::utf8_lossy(text) == text);
  return 0;
}
