// One record of journalctl's JSON output as the support screen shows it.
#include "src/support/event_log.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto shown = vorlix::support::format_journal_record(zv::fuzz::text_of(data, size));
  if (!shown) return 0;
  // Always exactly one line, with a level in brackets.
  ZV_FUZZ_CHECK(shown->find('\n') == std::string::npos);
  ZV_FUZZ_CHECK(shown->find(" [") != std::string::npos);
  return 0;
}
