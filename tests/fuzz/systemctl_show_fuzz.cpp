// The service's facts from `systemctl show` output.
#include <set>
#include <string>

#include "src/support/diagnostics.hpp"
#include "tests/fuzz/fuzz.hpp"

// Feeds arbitrary bytes to the reader and requires, whatever they hold, one of six fixed state
// names and a binary path that is either absent or non-empty and without a line feed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto facts = vorlix::support::read_systemctl_show(zv::fuzz::text_of(data, size));
  // Static, so one set serves every input.
  static const std::set<std::string> states = {"NotInstalled", "Running", "StartPending",
                                               "StopPending",  "Stopped", "Unknown"};
  ZV_FUZZ_CHECK(states.count(facts.state) == 1);
  if (facts.binary_path) {
    ZV_FUZZ_CHECK(!facts.binary_path->empty());
    ZV_FUZZ_CHECK(facts.binary_path->find('\n') == std::string::npos);
  }
  return 0;
}
