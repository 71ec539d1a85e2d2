// Errors are values: a Result holds either the value or one error, and the
// error carries a small code beside its text.
//
// The text is worded for whoever reads it and is handed on unchanged; the
// code is what callers branch on, never the text. One template serves every
// layer: Result<T> (and Status) with the plain Error, and richer errors that
// extend Error with their own fields (zv::http::Error, zv::json::ReadError).
//
//   zv::Status pushed = co_await push_routes(...);
//   if (pushed.code() == vpn::TokenExpired) ...      // renew, try again
//   if (!pushed) log(pushed.error());                // the text
//   if (!pushed) co_return std::move(pushed).take_error();  // handed on whole
//
// error() is the text, whatever the error type: a plain Error's message, a
// richer one's to_string() where it words its extra fields. failure() is the
// record, take_error() moves it out. An error is handed on whole, never
// rebuilt from its text; a richer error becomes a plain one only by name
// (plain(), to_result()), so its fields are never dropped in silence.
//
// base/ defines the codes any layer may meet (below); a layer defines the
// codes of its own failures beside the functions that return them:
//
//   inline constexpr zv::Code SessionCleared =
//       zv::Code::make<struct SessionClearedTag>("SessionCleared");
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

namespace detail {
template <class Tag>
inline constexpr char code_id = 0;
}  // namespace detail

// A kind of failure some caller treats differently from the rest. Add one
// only for a branch that needs it. Two codes are equal when they were made
// with the same tag type; the name is for messages (tests, logs).
class Code {
 public:
  constexpr Code() = default;  // Other

  template <class Tag>
  static constexpr Code make(const char* name) {
    return Code(&detail::code_id<Tag>, name);
  }

  constexpr const char* name() const { return name_; }
  friend constexpr bool operator==(Code a, Code b) { return a.id_ == b.id_; }
  friend std::ostream& operator<<(std::ostream& os, Code c) { return os << c.name_; }

  static const Code Other;     // nothing to branch on: report the text
  static const Code Timeout;   // no answer in time
  static const Code Connect;   // the peer could not be reached
  static const Code Network;   // a transport failure: try again later, keep the state
  static const Code Protocol;  // the answer lacks or garbles what the request reads

 private:
  constexpr Code(const void* id, const char* name) : id_(id), name_(name) {}

  const void* id_ = nullptr;
  const char* name_ = "Other";
};

inline constexpr Code Code::Other{};
inline constexpr Code Code::Timeout = Code::make<struct TimeoutTag>("Timeout");
inline constexpr Code Code::Connect = Code::make<struct ConnectTag>("Connect");
inline constexpr Code Code::Network = Code::make<struct NetworkTag>("Network");
inline constexpr Code Code::Protocol = Code::make<struct ProtocolTag>("Protocol");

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

// An error of a type derived from E, which E would take in only by slicing.
template <class D, class E>
concept sliced_error =
    std::is_base_of_v<E, std::remove_cvref_t<D>> && !std::is_same_v<std::remove_cvref_t<D>, E>;

}  // namespace detail

// A richer error as a plain one: the text it is handed on as, its code.
template <class E>
Error plain(const E& e) {
  return Error{detail::text_of(e), e.code};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(std::is_base_of_v<Error, E>, "an error type extends zv::Error");

 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  // A richer error would lose its fields: hand on plain(e), by name.
  template <class D>
  requires detail::sliced_error<D, E> Result(D&&)
  = delete;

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

  // The text (see the top of this file).
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>)
      return static_cast<const std::string&>(failure().message);
    else
      return detail::text_of(failure());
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
    return plain(failure());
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
  template <class D>
  requires detail::sliced_error<D, E> Result(D&&)
  = delete;

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The text (see the top of this file).
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>)
      return static_cast<const std::string&>(failure().message);
    else
      return detail::text_of(failure());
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
