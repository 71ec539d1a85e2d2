// The brand document: read, then written out in the page's form.
#include "base/json_strict.hpp"
#include "src/state/brand.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = vorlix::state::parse_brand_config(zv::fuzz::text_of(data, size));
  if (!config) {
    ZV_FUZZ_CHECK(!vorlix::state::brand_config_stop_message(config.error()).empty());
    return 0;
  }
  // Whatever reads is written as one JSON object, and the remote-desktop
  // user name stays in the core.
  auto written = vorlix::state::serialize_brand_config(*config);
  ZV_FUZZ_CHECK(written.ok());
  auto value = zv::json::parse(*written);
  ZV_FUZZ_CHECK(value.ok() && value->is_object());
  const auto& rdp = (*value)["rdp"];
  ZV_FUZZ_CHECK(rdp.is_null() || (rdp.is_object() && !rdp.contains("zezUsername")));
  return 0;
}
