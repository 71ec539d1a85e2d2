// Semantic versions: reading, writing and ordering.
#include "base/semver.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = zv::fuzz::split_at_nul(zv::fuzz::text_of(data, size));
  auto a = zv::parse_semver(first);
  if (!a) return 0;
  // What reads is written back as the same text, and orders equal to itself.
  ZV_FUZZ_CHECK(a->to_string() == first);
  ZV_FUZZ_CHECK(zv::compare(*a, *a) == 0);
  auto b = zv::parse_semver(second);
  if (!b) return 0;
  // The order is antisymmetric and ignores build metadata alone.
  const int ab = zv::compare(*a, *b), ba = zv::compare(*b, *a);
  ZV_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  zv::SemVer a_plain = *a, b_plain = *b;
  a_plain.build.clear();
  b_plain.build.clear();
  ZV_FUZZ_CHECK(zv::compare(a_plain, b_plain) == ab);
  return 0;
}
