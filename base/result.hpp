// Errors are values: a Result holds either the value or one error, and the
// error carries a small code beside its text.
//
// The text is worded for whoever reads it and is handed on unchanged; the
// code is what callers branch on, never the text. One template serves every
// layer: Result<T> (and Status) with the plain Error, and richer errors that
// extend Error with their own fields (zv::http::Error, zv::json::ReadError).
//
//   zv::Status pushed = co_await push_routes(...);
//   if (pushed.code() == zv::Code::TokenExpired) ...   // renew, try again
//   if (!pushed) log(pushed.error());                   // the text
//
// error() gives what callers hand on: the text of a plain Error, the whole
// record of a richer one; failure() is always the record.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

// The kinds of failure some caller treats differently from the rest. Add one
// only for a branch that needs it.
enum class Code : std::uint8_t {
  Other,           // nothing to branch on: report the text
  Timeout,         // no answer in time
  Connect,         // the peer could not be reached
  TokenExpired,    // the backend refused the access token (HTTP 401)
  Network,         // a transport failure: try again later, keep the state
  SessionCleared,  // the session ended, its tokens are gone
  NotConnected,    // no open pipe to the service, or it ended before the reply
  Refused,         // the service answered, and said no
  Protocol,        // the answer lacks or garbles what the request reads
};

// The error side of a Result.
struct Error {
  std::string message;
  Code code = Code::Other;

  Error() = default;
  explicit Error(std::string message, Code code = Code::Other)
      : message(std::move(message)), code(code) {}

  bool is(Code c) const { return code == c; }
  bool operator==(const Error&) const = default;
};

inline Error err(std::string message, Code code = Code::Other) {
  return Error{std::move(message), code};
}

namespace detail {

// The text a richer error is handed on as: to_string() where it words its
// extra fields, else its message.
template <class E>
std::string text_of(const E& e) {
  if constexpr (requires { e.to_string(); })
    return e.to_string();
  else
    return e.message;
}

}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(std::is_base_of_v<Error, E>, "an error type extends zv::Error");

 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_base_of_v<Error, std::decay_t<U>> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>)
      return static_cast<const std::string&>(failure().message);
    else
      return failure();
  }
  const E& failure() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  // Code::Other for a value, so `r.code() == Code::X` needs no ok() first.
  Code code() const { return ok() ? Code::Other : failure().code; }
  E take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  // The same outcome with a plain Error: the text the error is handed on as,
  // the code kept.
  Result<T> to_result() && {
    if (ok()) return std::get<0>(std::move(v_));
    return Error{detail::text_of(failure()), failure().code};
  }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  static_assert(std::is_base_of_v<Error, E>, "an error type extends zv::Error");

 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>)
      return static_cast<const std::string&>(failure().message);
    else
      return failure();
  }
  const E& failure() const {
    assert(!ok());
    return *error_;
  }
  Code code() const { return ok() ? Code::Other : error_->code; }
  E take_error() && {
    assert(!ok());
    return std::move(*error_);
  }

  bool operator==(const Result&) const = default;

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

template <class R>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<Result<T, E>> = true;

}  // namespace zv
