// Request paths at the application-internal origin, served from a table made
// of the test front end (tests/fixtures/dist).
#include "src/context/asset_table.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vorlix::context::AssetLookup lookup(vorlix::context::embedded_asset_table());
  const std::string_view path = zv::fuzz::text_of(data, size);

  const std::string name = vorlix::context::request_asset_name(path);
  ZV_FUZZ_CHECK(!name.empty());
  auto served = lookup.serve(path);
  // The fixture has an index page, so every path is answered: by a file of
  // the table, with its own bytes, type and, for pages, the policy.
  ZV_FUZZ_CHECK(served.has_value());
  auto bytes = lookup.get_asset(served->key);
  ZV_FUZZ_CHECK(bytes.has_value());
  ZV_FUZZ_CHECK(served->body == std::string(bytes->begin(), bytes->end()));
  ZV_FUZZ_CHECK(served->mime_type == vorlix::context::content_type_for(served->key));
  const bool page = served->key.ends_with(".html");
  ZV_FUZZ_CHECK(page == (served->headers.size() == 1 &&
                         served->headers[0].first == "Content-Security-Policy"));
  return 0;
}
