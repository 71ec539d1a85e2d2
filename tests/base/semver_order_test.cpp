#include <gtest/gtest.h>

#include "base/semver.hpp"

namespace {

int order(const char* a, const char* b) {
  auto x = zv::parse_semver(a);
  auto y = zv::parse_semver(b);
  EXPECT_TRUE(x.ok() && y.ok()) << a << " / " << b;
  return x.ok() && y.ok() ? zv::compare(*x, *y) : 0;
}

}  // namespace

TEST(SemVerOrder, FollowsPrecedence) {
  // Each row: lower, higher.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.13.0", "0.14.0"},
      {"0.13.0", "0.13.1"},
      {"0.13.9", "0.14.0"},
      {"0.9.0", "0.10.0"},  // by number, not by text
      {"0.13.0", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.14.0-rc.1", "0.14.0"},
      {"0.13.0", "0.14.0-rc.1"},
  };
  for (const auto& [lo, hi] : ascending) {
    EXPECT_LT(order(lo, hi), 0) << lo << " < " << hi;
    EXPECT_GT(order(hi, lo), 0) << hi << " > " << lo;
  }
  EXPECT_EQ(order("0.13.0", "0.13.0"), 0);
  EXPECT_EQ(order("1.0.0+build.1", "1.0.0+build.2"), 0);
  EXPECT_EQ(order("1.0.0-rc.1+x", "1.0.0-rc.1"), 0);
}
