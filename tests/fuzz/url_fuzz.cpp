// The URL helper: parsing, serialising and the form encoding.
#include "base/url.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace url = zv::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zv::fuzz::text_of(data, size);

  auto parsed = url::Url::parse(text);
  if (parsed) {
    // A serialised URL parses back to itself.
    auto again = url::Url::parse(parsed->href());
    ZV_FUZZ_CHECK(again.ok());
    ZV_FUZZ_CHECK(again->href() == parsed->href());
    ZV_FUZZ_CHECK(again->origin() == parsed->origin());
    (void)parsed->pathname();
    (void)parsed->port_or_default();
    // Replacing the query by its own pairs keeps them.
    url::Url copy = *parsed;
    const auto pairs = copy.query_pairs();
    copy.set_query_pairs(pairs);
    ZV_FUZZ_CHECK(copy.query_pairs() == pairs);
  } else {
    ZV_FUZZ_CHECK(!parsed.error().empty());
  }

  // Decoded pairs encode to a text that decodes to them again.
  const auto pairs = url::form_urldecode(text);
  ZV_FUZZ_CHECK(url::form_urldecode(url::form_urlencode(pairs)) == pairs);
  (void)url::percent_decode(text);
  return 0;
}
