// KEY=value lines of an os-release file.
#include "platform/system_facts.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = zv::platform::parse_os_release(zv::fuzz::text_of(data, size));
  for (const auto& [key, value] : fields) {
    // Keys and values are each within one line; a key holds no "=".
    ZV_FUZZ_CHECK(!key.empty());
    ZV_FUZZ_CHECK(key.find('=') == std::string::npos);
    ZV_FUZZ_CHECK(key.find('\n') == std::string::npos);
    ZV_FUZZ_CHECK(value.find('\n') == std::string::npos);
  }
  return 0;
}
