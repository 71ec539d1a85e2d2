#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/http.hpp"
#include "base/json_strict.hpp"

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

TEST(Result, CodeTravelsBesideTheText) {
  // Callers test the code without ok() first: a value has none.
  zv::Result<int> fine = 1;
  zv::Status done;
  EXPECT_EQ(fine.code(), zv::Code::Other);
  EXPECT_EQ(done.code(), zv::Code::Other);

  zv::Status refused = zv::err("token_expired", zv::Code::TokenExpired);
  zv::Status worded_alike = zv::err("token_expired");
  EXPECT_EQ(refused.code(), zv::Code::TokenExpired);
  EXPECT_EQ(worded_alike.code(), zv::Code::Other);  // the text decides nothing
  EXPECT_EQ(refused.error(), worded_alike.error());
  EXPECT_NE(refused, worded_alike);

  // Handed on whole, the code stays; rebuilt from the text, it is gone.
  zv::Result<int> passed = std::move(refused).take_error();
  EXPECT_EQ(passed.code(), zv::Code::TokenExpired);
  EXPECT_EQ(passed.error(), "token_expired");
  EXPECT_TRUE(passed.failure().is(zv::Code::TokenExpired));
}

TEST(Result, RicherErrorsShareTheTemplate) {
  // A read error keeps its position and is handed on with it.
  zv::json::ReadResult<int> unread = zv::json::ReadError("missing field `id`", 3, 14);
  EXPECT_EQ(unread.error().line, 3u);
  EXPECT_EQ(unread.code(), zv::Code::Other);
  zv::Result<int> plain = std::move(unread).to_result();
  EXPECT_EQ(plain.error(), "missing field `id` at line 3 column 14");

  // A transfer error: its code from its kind, and a plain error taken in
  // keeps text and code.
  zv::http::Outcome timed_out = zv::http::Error(
      zv::http::ErrorKind::Timeout, "operation timed out: x", zv::http::ErrorCause::Timeout);
  EXPECT_EQ(timed_out.code(), zv::Code::Timeout);
  EXPECT_TRUE(timed_out.error().is_timeout());
  EXPECT_EQ(std::move(timed_out).to_result().error(), "operation timed out: x");

  const zv::http::Error from_plain(zv::err("task panicked: boom"));
  EXPECT_EQ(from_plain.message, "task panicked: boom");
  EXPECT_EQ(from_plain.code, zv::Code::Other);
  EXPECT_EQ(from_plain.cause, zv::http::ErrorCause::Other);
  EXPECT_FALSE(from_plain.status_received);

  zv::http::Outcome answered = zv::http::Response{.status = 204};
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->status, 204);
  EXPECT_EQ(answered.code(), zv::Code::Other);
}

}  // namespace
