// The process's peak resident memory, for tests that show what a hostile
// peer could make the client hold. Printed, never asserted: the peak is the
// whole test program's.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <string_view>

namespace zv::test {

// Peak resident set size so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Prints "[memory] {what}: peak grew by N KiB (peak now M KiB)" since `before`.
inline void print_peak_growth(std::string_view what, long before_kib) {
  const long now = peak_rss_kib();
  std::printf("[memory] %.*s: peak grew by %ld KiB (peak now %ld KiB)\n",
              static_cast<int>(what.size()), what.data(), now - before_kib, now);
}

}  // namespace zv::test
