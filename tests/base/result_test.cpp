#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <type_traits>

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

// A layer's own code, made as the layers make theirs.
constexpr zv::Code kRenew = zv::Code::make<struct RenewTag>("Renew");
constexpr zv::Code kRenewAlike = zv::Code::make<struct RenewAlikeTag>("Renew");

TEST(Result, CodeTravelsBesideTheText) {
  // Callers test the code without ok() first: a value has none.
  zv::Result<int> fine = 1;
  zv::Status done;
  EXPECT_EQ(fine.code(), zv::Code::Other);
  EXPECT_EQ(done.code(), zv::Code::Other);

  zv::Status refused = zv::err("token_expired", kRenew);
  zv::Status worded_alike = zv::err("token_expired");
  EXPECT_EQ(refused.code(), kRenew);
  EXPECT_EQ(worded_alike.code(), zv::Code::Other);  // the text decides nothing
  EXPECT_EQ(refused.error(), worded_alike.error());
  EXPECT_NE(refused, worded_alike);

  // Handed on whole, the code stays; rebuilt from the text, it is gone.
  zv::Result<int> passed = std::move(refused).take_error();
  EXPECT_EQ(passed.code(), kRenew);
  EXPECT_EQ(passed.error(), "token_expired");
  EXPECT_TRUE(passed.failure().is(kRenew));
}

TEST(Result, CodesAreTheirTagsNotTheirNames) {
  // Two layers may word a code alike; only the tag makes it the same code.
  EXPECT_NE(kRenew, kRenewAlike);
  EXPECT_EQ(std::string_view(kRenew.name()), kRenewAlike.name());
  EXPECT_EQ(kRenew, zv::Code::make<RenewTag>("any name"));
  const zv::Code generic[] = {zv::Code::Other,   zv::Code::Timeout,  zv::Code::Connect,
                              zv::Code::Network, zv::Code::Protocol, kRenew};
  for (std::size_t i = 0; i < std::size(generic); ++i)
    for (std::size_t j = 0; j < std::size(generic); ++j)
      EXPECT_EQ(generic[i] == generic[j], i == j) << generic[i] << " " << generic[j];
  EXPECT_EQ(zv::Code(), zv::Code::Other);
  EXPECT_EQ(::testing::PrintToString(zv::Code::Timeout), "Timeout");
}

// A richer error reaches a plain Result only by name: taking it in silently
// would drop its fields.
static_assert(!std::is_convertible_v<zv::http::Error, zv::Status>);
static_assert(!std::is_convertible_v<zv::http::Error, zv::Result<int>>);
static_assert(!std::is_convertible_v<zv::json::ReadError, zv::Result<std::string>>);
static_assert(!std::is_constructible_v<zv::Status, const zv::http::Error&>);
static_assert(std::is_convertible_v<zv::Error, zv::Status>);
static_assert(std::is_convertible_v<zv::http::Error, zv::http::Outcome>);
// error() is the text whatever the error type; failure() the record.
static_assert(std::is_same_v<decltype(std::declval<zv::http::Outcome>().error()), std::string>);
static_assert(std::is_same_v<decltype(std::declval<zv::Status>().error()), const std::string&>);
static_assert(std::is_same_v<decltype(std::declval<zv::json::ReadResult<int>>().failure()),
                             const zv::json::ReadError&>);

TEST(Result, RicherErrorsShareTheTemplate) {
  // A read error keeps its position and is handed on with it.
  zv::json::ReadResult<int> unread = zv::json::ReadError("missing field `id`", 3, 14);
  EXPECT_EQ(unread.failure().line, 3u);
  EXPECT_EQ(unread.code(), zv::Code::Other);
  EXPECT_EQ(unread.error(), "missing field `id` at line 3 column 14");
  EXPECT_EQ(zv::plain(unread.failure()), zv::err("missing field `id` at line 3 column 14"));
  zv::Result<int> plain = std::move(unread).to_result();
  EXPECT_EQ(plain.error(), "missing field `id` at line 3 column 14");

  // A transfer error: its code from its kind, and a plain error taken in
  // keeps text and code.
  zv::http::Outcome timed_out = zv::http::Error(
      zv::http::ErrorKind::Timeout, "operation timed out: x", zv::http::ErrorCause::Timeout);
  EXPECT_EQ(timed_out.code(), zv::Code::Timeout);
  EXPECT_TRUE(timed_out.failure().is_timeout());
  EXPECT_EQ(timed_out.error(), "operation timed out: x");
  EXPECT_EQ(zv::plain(timed_out.failure()), zv::err("operation timed out: x", zv::Code::Timeout));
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
