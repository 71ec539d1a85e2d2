#include "base/semver.hpp"

#include <gtest/gtest.h>

TEST(SemVer, ReadsStrictly) {
  struct Case {
    const char* text;
    bool ok;
    zv::SemVer want;
  };
  const Case cases[] = {
      {"0.13.0", true, {0, 13, 0, "", ""}},
      {"1.2.3-rc.1+build.5", true, {1, 2, 3, "rc.1", "build.5"}},
      {"10.20.30-alpha-beta", true, {10, 20, 30, "alpha-beta", ""}},
      {"1.0.0+001", true, {1, 0, 0, "", "001"}},
      {"01.2.3", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3-a..b", false, {}},
      {"v1.2.3", false, {}},
      {"1.2.3 ", false, {}},
      {"", false, {}},
      {"1.2.-3", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const Case& c : cases) {
    auto v = zv::parse_semver(c.text);
    ASSERT_EQ(v.ok(), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}
