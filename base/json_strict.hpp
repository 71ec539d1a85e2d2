// Strict JSON reading: one JSON text (or an already parsed value) into a typed
// record, with the exact messages our callers hand on and, for text, the line
// and column where the fault was found.
//
// The rules are those of a streaming reader: the first fault in reading order
// wins (a wrong type early in the text beats a syntax error further on), keys
// are matched byte for byte, unknown keys are skipped with their values, a
// record is read from an object or from an array holding its fields in order.
// Policies that differ between callers are parameters: what a repeated known
// key means (ReadOptions::duplicates), and which fields may be missing
// (Record::field for required and std::optional members, Record::defaulted).
//
// Messages:
//   missing field `realm`
//   duplicate field `realm`
//   invalid type: string "x", expected a sequence
//   invalid value: integer `-1`, expected u32
//   invalid length 0, expected struct ApiConfig with 1 element
//   unknown variant `x`, expected one of `a`, `b`
//   trailing characters / trailing comma / EOF while parsing a value / ...
// Positions (text only): line from 1; column counts the bytes of that line up
// to and including the byte at which the fault was noticed (0 when noticed
// right after a line feed).
//
// Example: a record whose known keys may not repeat, read from a response body.
//
//   struct TokenResponse {
//     std::string access_token, refresh_token;
//     std::optional<std::string> id_token;
//     std::uint64_t expires_in = 0;
//   };
//   const auto kTokenResponse = zv::json::Record<TokenResponse>("TokenResponse")
//       .field("access_token", &TokenResponse::access_token)
//       .field("refresh_token", &TokenResponse::refresh_token)
//       .defaulted("id_token", &TokenResponse::id_token)   // absent in either form
//       .field("expires_in", &TokenResponse::expires_in);  // u64 from the member type
//   auto token = zv::json::read(body, kTokenResponse);
//   if (!token) return zv::err("bad token answer: " + token.error());
//
// Example: a line from a peer whose repeated keys count once, with the last value.
//
//   auto line = zv::json::parse(text);            // nlohmann::json, depth <= 127
//   if (!line) { ... line.failure().message ... }
//   auto reply = zv::json::read_value(*line, kServiceReply);  // members in sorted order
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zv::json {

// ---------------------------------------------------------------------------
// Errors and results

// Of code Other: no caller branches on what was wrong with a text.
struct ReadError : Error {
  // 0 when the value came without source text (read from a parsed value).
  std::size_t line = 0;
  std::size_t column = 0;

  ReadError() = default;
  explicit ReadError(std::string message, std::size_t line = 0, std::size_t column = 0)
      : Error(std::move(message)), line(line), column(column) {}

  bool has_position() const { return line != 0; }
  // "message at line L column C", or the bare message without a position.
  std::string to_string() const;
  // Error("message", line: L, column: C), the message quoted and escaped.
  std::string debug() const;

  bool operator==(const ReadError&) const = default;
};

// The value, or the error; to_result() gives the error in its to_string()
// form.
template <class T>
using ReadResult = Result<T, ReadError>;

// ---------------------------------------------------------------------------
// Parsed values

struct Member;

// A parsed JSON value. Values parsed from text keep byte offsets into it; a
// parse that stopped at a syntax error leaves the containers on the way to the
// fault open (closed == false) and its syntax error in the Document, reported
// by whichever read reaches the broken part first.
struct Node {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Unsigned holds every integer >= 0, Signed only negative ones; integers
  // beyond 64 bits, fractions, exponents and -0 are Float. Pending is the
  // value of a member whose value never arrived.
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    Float,
    String,
    Array,
    Object,
    Pending
  };

  Kind kind = Kind::Null;
  bool closed = true;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;  // in the order of the text (or of the parsed value)
  std::size_t begin = npos;     // containers: offset of '[' or '{'
  std::size_t end = npos;       // offset just past the value
  // Strings: where a lone surrogate escape (\ud800 without its pair) was
  // noticed. Such a string is well formed JSON to skip but no text to read:
  // reading it fails there, skipping it with an unknown key does not.
  std::size_t lone_surrogate = npos;
};

struct Member {
  std::string key;
  std::size_t key_end = Node::npos;             // offset just past the key's closing quote
  std::size_t key_lone_surrogate = Node::npos;  // as Node::lone_surrogate
  Node value;
};

struct ParseOptions {
  // Objects and arrays nested deeper than this (the outermost value counting
  // as level 1) are a syntax error. Keep it small: readers recurse.
  std::size_t max_depth = 127;
};

class Document {
 public:
  // Never fails by itself; see Node.
  static Document parse(std::string_view text, ParseOptions options = {});
  // A value without source text; members in the value's own order (sorted for
  // nlohmann::json). Nesting beyond max_depth is an error.
  static Document from_value(const nlohmann::json& value, ParseOptions options = {});

  const std::string& text() const { return text_; }
  bool has_text() const { return has_text_; }
  const Node& root() const { return root_; }
  // The fault at which parsing stopped, if any.
  const std::optional<ReadError>& syntax_error() const { return syntax_error_; }
  // Line and column of a byte offset of the text.
  ReadError at(std::size_t offset, std::string message) const;

 private:
  std::string text_;
  bool has_text_ = false;
  Node root_;
  std::optional<ReadError> syntax_error_;
  friend class Builder;
};

// ---------------------------------------------------------------------------
// Reading

enum class Duplicates {
  Error,     // a known key given twice fails with "duplicate field `k`"
  KeepLast,  // a key given twice counts once, with its last value; members
             // are then examined in ascending byte order of their keys
};

struct ReadOptions {
  Duplicates duplicates = Duplicates::Error;
  std::size_t max_depth = 127;
};

// What the readers share while reading one document: the source, the options
// and the first error.
class Context {
 public:
  Context(const Document& doc, ReadOptions options) : doc_(doc), options_(options) {}

  Duplicates duplicates() const { return options_.duplicates; }
  std::optional<ReadError>& error() { return error_; }

  // A scalar or member value cut short by the syntax error (containers that
  // are merely open still have a known kind).
  // So is a string that holds a lone surrogate escape.
  static bool broken(const Node& n) {
    return n.kind == Node::Kind::Pending || n.lone_surrogate != Node::npos ||
           (!n.closed && n.kind != Node::Kind::Array && n.kind != Node::Kind::Object);
  }

  // Each fail_* records the error and returns false, for `return cx.fail_...`;
  // fail_type and fail_value report the syntax error instead for a broken node.
  bool fail_type(const Node& n, std::string_view expected);
  bool fail_value(const Node& n, std::string_view expected);
  bool fail_after(const Node& n, std::string message);  // once n has been read through
  bool fail_duplicate(const Member& m);
  bool fail_unknown_variant(const Node& n, const std::vector<std::string>& names);
  bool fail_syntax();
  // The fault of a broken node: its lone surrogate, or the syntax error.
  bool fail_broken(const Node& n);
  bool fail_lone_surrogate(std::size_t at);
  // For a record or tuple read from an array of which `used` elements were
  // taken: anything after them is an error.
  bool finish_fixed_array(const Node& array, std::size_t used);
  // "struct Name with 2 elements" / "... with 1 element"
  static std::string with_elements(std::string_view what, std::size_t count);

 private:
  const Document& doc_;
  ReadOptions options_;
  std::optional<ReadError> error_;
};

// How the found value is named in messages: string "x", integer `5`,
// floating point `2.5`, boolean `true`, null, sequence, map.
std::string describe(const Node& n);

template <class T>
class Reader {
 public:
  using value_type = T;
  using Fn = std::function<bool(Context&, const Node&, T&)>;

  Reader(std::string expecting, Fn fn)
      : expecting_(std::make_shared<std::string>(std::move(expecting))), fn_(std::move(fn)) {}

  // The text of "expected ..." for a value of the wrong kind.
  const std::string& expecting() const { return *expecting_; }
  bool operator()(Context& cx, const Node& n, T& out) const { return fn_(cx, n, out); }

 private:
  std::shared_ptr<std::string> expecting_;
  Fn fn_;
};

Reader<std::string> string();
Reader<bool> boolean();
Reader<double> f64();
Reader<std::int64_t> i64();
Reader<std::int32_t> i32();
Reader<std::uint64_t> u64();
Reader<std::uint32_t> u32();
Reader<std::uint16_t> u16();
Reader<std::uint8_t> u8();
Reader<std::size_t> usize();
// Any JSON value, as nlohmann::json (a repeated key keeps its last value).
Reader<nlohmann::json> any();

namespace detail {
bool read_unsigned(Context& cx, const Node& n, std::uint64_t max, std::string_view name,
                   std::uint64_t& out);
bool read_signed(Context& cx, const Node& n, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out);
}  // namespace detail

// null is absent; anything else is read by `inner`.
template <class T>
Reader<std::optional<T>> optional(Reader<T> inner) {
  return Reader<std::optional<T>>(inner.expecting(),
                                  [inner](Context& cx, const Node& n, std::optional<T>& out) {
                                    if (Context::broken(n)) return cx.fail_broken(n);
                                    if (n.kind == Node::Kind::Null) {
                                      out.reset();
                                      return true;
                                    }
                                    T v{};
                                    if (!inner(cx, n, v)) return false;
                                    out = std::move(v);
                                    return true;
                                  });
}

// A JSON array of values read by `inner`, in order.
template <class T>
Reader<std::vector<T>> sequence(Reader<T> inner) {
  return Reader<std::vector<T>>("a sequence",
                                [inner](Context& cx, const Node& n, std::vector<T>& out) {
                                  if (n.kind != Node::Kind::Array)
                                    return cx.fail_type(n, "a sequence");
                                  out.clear();
                                  out.reserve(n.items.size());
                                  for (const Node& item : n.items) {
                                    T v{};
                                    if (!inner(cx, item, v)) return false;
                                    out.push_back(std::move(v));
                                  }
                                  if (!n.closed) return cx.fail_syntax();
                                  return true;
                                });
}

// A JSON array of exactly two values, such as [label, url].
template <class A, class B>
Reader<std::pair<A, B>> pair(Reader<A> first, Reader<B> second,
                             std::string expecting = "a tuple of size 2") {
  return Reader<std::pair<A, B>>(expecting, [first, second, expecting](Context& cx, const Node& n,
                                                                       std::pair<A, B>& out) {
    if (n.kind != Node::Kind::Array) return cx.fail_type(n, expecting);
    for (std::size_t k = 0; k < 2; ++k) {
      if (k >= n.items.size()) {
        if (!n.closed) return cx.fail_syntax();
        return cx.fail_after(n, "invalid length " + std::to_string(k) + ", expected " + expecting);
      }
      if (!(k == 0 ? first(cx, n.items[0], out.first) : second(cx, n.items[1], out.second))) {
        return false;
      }
    }
    return cx.finish_fixed_array(n, 2);
  });
}

// A JSON string naming one of the variants, compared byte for byte.
template <class E>
Reader<E> one_of(std::vector<std::pair<std::string, E>> variants) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& v : variants) names->push_back(v.first);
  auto table = std::make_shared<std::vector<std::pair<std::string, E>>>(std::move(variants));
  return Reader<E>("a string", [names, table](Context& cx, const Node& n, E& out) {
    if (n.kind != Node::Kind::String || Context::broken(n)) return cx.fail_type(n, "a string");
    for (const auto& [variant, value] : *table) {
      if (variant == n.s) {
        out = value;
        return true;
      }
    }
    return cx.fail_unknown_variant(n, *names);
  });
}

template <class T>
class Record;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class M>
Reader<M> default_reader() {
  if constexpr (std::is_same_v<M, std::string>) {
    return string();
  } else if constexpr (std::is_same_v<M, bool>) {
    return boolean();
  } else if constexpr (std::is_same_v<M, double>) {
    return f64();
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return u64();
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return u32();
  } else if constexpr (std::is_same_v<M, std::uint16_t>) {
    return u16();
  } else if constexpr (std::is_same_v<M, std::uint8_t>) {
    return u8();
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return i64();
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    return i32();
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return any();
  } else if constexpr (is_optional<M>::value) {
    return optional(default_reader<typename M::value_type>());
  } else if constexpr (is_vector<M>::value) {
    return sequence(default_reader<typename M::value_type>());
  } else if constexpr (is_pair<M>::value) {
    return pair(default_reader<typename M::first_type>(),
                default_reader<typename M::second_type>());
  } else {
    static_assert(sizeof(M) == 0, "no default reader for this member type; pass one");
  }
}

// A reader for member type M from whatever the caller passed: a Reader<M>, a
// Record<M>, or (for an std::optional<U> member) a Reader<U> or Record<U>.
template <class M, class R>
Reader<M> reader_for(R&& r) {
  using Raw = std::decay_t<R>;
  if constexpr (std::is_same_v<Raw, Reader<M>>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<Raw, Record<M>>) {
    return r.reader();
  } else if constexpr (is_optional<M>::value) {
    return optional(reader_for<typename M::value_type>(std::forward<R>(r)));
  } else {
    static_assert(sizeof(M) == 0, "reader does not fit the member type");
  }
}

}  // namespace detail

// A record read from an object (fields matched by key) or from an array (the
// fields in declaration order). `name` is used in "struct {name}" and
// "struct {name} with N elements".
//
// Field kinds:
//   field(key, member)          required; for an std::optional member the key
//                               may be missing or null in an object, but an
//                               array must still hold a value (null) for it
//   defaulted(key, member)      may be missing in either form: the member keeps
//                               a value-initialised default
// A reader may be passed for the member; otherwise it follows from its type
// (std::string, bool, double, u8..u64, i32, i64, nlohmann::json, optional,
// vector and pair of those). std::size_t is u64 here; pass usize() to name it so.
template <class T>
class Record {
 public:
  explicit Record(std::string name) : shape_(std::make_shared<Shape>()) {
    shape_->name = std::move(name);
  }

  template <class M>
  Record& field(std::string key, M T::*member) {
    return add(std::move(key), member, detail::default_reader<M>(),
               detail::is_optional<M>::value ? Presence::Optional : Presence::Required);
  }
  template <class M, class R>
  Record& field(std::string key, M T::*member, R&& reader) {
    return add(std::move(key), member, detail::reader_for<M>(std::forward<R>(reader)),
               detail::is_optional<M>::value ? Presence::Optional : Presence::Required);
  }
  template <class M>
  Record& defaulted(std::string key, M T::*member) {
    return add(std::move(key), member, detail::default_reader<M>(), Presence::Defaulted);
  }
  template <class M, class R>
  Record& defaulted(std::string key, M T::*member, R&& reader) {
    return add(std::move(key), member, detail::reader_for<M>(std::forward<R>(reader)),
               Presence::Defaulted);
  }

  const std::string& name() const { return shape_->name; }

  Reader<T> reader() const {
    auto shape = shape_;
    return Reader<T>("struct " + shape->name, [shape](Context& cx, const Node& n, T& out) {
      return read(*shape, cx, n, out);
    });
  }
  operator Reader<T>() const { return reader(); }  // NOLINT(implicit)

 private:
  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string key;
    Presence presence;
    std::function<bool(Context&, const Node&, T&)> read;
    std::function<void(T&)> reset;
  };
  struct Shape {
    std::string name;
    std::vector<Field> fields;
  };

  template <class M>
  Record& add(std::string key, M T::*member, Reader<M> reader, Presence presence) {
    shape_->fields.push_back(Field{
        std::move(key), presence,
        [member, reader](Context& cx, const Node& n, T& out) { return reader(cx, n, out.*member); },
        [member](T& out) { out.*member = M{}; }});
    return *this;
  }

  static int index_of(const Shape& shape, const std::string& key) {
    for (std::size_t k = 0; k < shape.fields.size(); ++k) {
      if (shape.fields[k].key == key) return static_cast<int>(k);
    }
    return -1;
  }

  static bool read(const Shape& shape, Context& cx, const Node& n, T& out) {
    const std::size_t count = shape.fields.size();
    if (n.kind == Node::Kind::Object) {
      std::vector<char> seen(count, 0);
      std::vector<const Member*> order;
      order.reserve(n.members.size());
      for (const Member& m : n.members) order.push_back(&m);
      if (cx.duplicates() == Duplicates::KeepLast) order = last_of_each_sorted(order);
      for (const Member* m : order) {
        // A key is always read, whether or not it is known.
        if (m->key_lone_surrogate != Node::npos)
          return cx.fail_lone_surrogate(m->key_lone_surrogate);
        const int k = index_of(shape, m->key);
        if (k < 0) {
          if (!m->value.closed) return cx.fail_syntax();
          continue;
        }
        if (seen[k]) return cx.fail_duplicate(*m);
        seen[k] = 1;
        if (!shape.fields[k].read(cx, m->value, out)) return false;
      }
      if (!n.closed) return cx.fail_syntax();
      for (std::size_t k = 0; k < count; ++k) {
        if (seen[k]) continue;
        if (shape.fields[k].presence == Presence::Required) {
          return cx.fail_after(n, "missing field `" + shape.fields[k].key + "`");
        }
        shape.fields[k].reset(out);
      }
      return true;
    }
    if (n.kind == Node::Kind::Array) {
      for (std::size_t k = 0; k < count; ++k) {
        if (k < n.items.size()) {
          if (!shape.fields[k].read(cx, n.items[k], out)) return false;
          continue;
        }
        if (!n.closed) return cx.fail_syntax();
        if (shape.fields[k].presence == Presence::Defaulted) {
          shape.fields[k].reset(out);
          continue;
        }
        return cx.fail_after(n, "invalid length " + std::to_string(k) + ", expected " +
                                    Context::with_elements("struct " + shape.name, count));
      }
      return cx.finish_fixed_array(n, count);
    }
    return cx.fail_type(n, "struct " + shape.name);
  }

  static std::vector<const Member*> last_of_each_sorted(const std::vector<const Member*>& all) {
    std::map<std::string_view, const Member*> last;
    for (const Member* m : all) last[m->key] = m;
    std::vector<const Member*> out;
    out.reserve(last.size());
    for (const auto& [key, m] : last) out.push_back(m);
    return out;
  }

  std::shared_ptr<Shape> shape_;
};

namespace detail {
// The tail of every text read: nothing but white space after the value.
std::optional<ReadError> check_rest(const Document& doc);
}  // namespace detail

// Reads a T from a parsed document.
template <class T>
ReadResult<T> read(const Document& doc, const Reader<T>& reader, ReadOptions options = {}) {
  Context cx(doc, options);
  T out{};
  if (!reader(cx, doc.root(), out)) {
    if (cx.error()) return std::move(*cx.error());
    return ReadError{"invalid JSON reader state"};
  }
  if (auto rest = detail::check_rest(doc)) return std::move(*rest);
  return out;
}

// Reads a T from one JSON text: one value, white space around it, nothing else.
template <class T>
ReadResult<T> read(std::string_view text, const Reader<T>& reader, ReadOptions options = {}) {
  return read(Document::parse(text, ParseOptions{options.max_depth}), reader, options);
}
template <class T>
ReadResult<T> read(std::string_view text, const Record<T>& record, ReadOptions options = {}) {
  return read(text, record.reader(), options);
}

// Reads a T from a parsed value: no positions in messages; object members are
// examined in the value's order (ascending keys for nlohmann::json).
template <class T>
ReadResult<T> read_value(const nlohmann::json& value, const Reader<T>& reader,
                         ReadOptions options = {}) {
  return read(Document::from_value(value, ParseOptions{options.max_depth}), reader, options);
}
template <class T>
ReadResult<T> read_value(const nlohmann::json& value, const Record<T>& record,
                         ReadOptions options = {}) {
  return read_value(value, record.reader(), options);
}

// Strict parse of one JSON text into a value: nothing but white space around
// it, nesting up to max_depth; a repeated key keeps its last value.
ReadResult<nlohmann::json> parse(std::string_view text, ParseOptions options = {});

// Quotes and escapes a text for messages: "a\"b\n".
std::string quote(std::string_view text);

}  // namespace zv::json
