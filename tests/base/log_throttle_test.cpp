#include "base/log_throttle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, ABurstThenOnePerIntervalCountingWhatWasHeldBack) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  zv::log::Throttle throttle(3, 10s, [now] { return *now; });
  struct Step {
    std::chrono::seconds advance;
    std::optional<std::size_t> admitted;  // nullopt: held back
  };
  const Step steps[] = {
      {0s, 0},
      {0s, 0},
      {0s, 0},  // the burst
      {0s, std::nullopt},
      {9s, std::nullopt},  // nothing earned yet
      {1s, 2},             // one per interval, with the count
      {0s, std::nullopt},
      {25s, 1},
      {0s, 0},
      {0s, std::nullopt},  // two earned in 25 s
      {3600s, 1},
      {0s, 0},
      {0s, 0},
      {0s, std::nullopt},  // never more than the burst
  };
  int k = 0;
  for (const Step& s : steps) {
    *now += s.advance;
    EXPECT_EQ(throttle.admit(), s.admitted) << "step " << k;
    ++k;
  }
  EXPECT_EQ(zv::log::held_back_note(0), "");
  EXPECT_EQ(zv::log::held_back_note(4), " (4 more held back)");
}

}  // namespace
