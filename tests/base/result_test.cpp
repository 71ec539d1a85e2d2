#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

zv::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return zv::err(std::string("not a digit: ") + c);
  return c - '0';
}

TEST(Result, CarriesValueOrErrorText) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);

  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, MoveOnlyValuesAndVoid) {
  zv::Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  auto taken = std::move(owned).value();
  EXPECT_EQ(*taken, 3);

  zv::Status fine;
  zv::Status failed = zv::err("Pipe closed");
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(failed.error(), "Pipe closed");
}

}  // namespace
