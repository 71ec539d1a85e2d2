// Typed reading from the Node tree: the messages of a wrong value
// ("invalid type: string \"x\", expected u32", its line and column), where
// each fault is reported (Context), and the readers of the scalar types and of
// any value.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/detail/json_strict_parts.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace zv::json {

using parts::first_lone_surrogate;
using parts::kLoneSurrogate;
using parts::skip_ws;
using parts::to_json;

namespace {

// Shortest text that reads back as the same double, without exponent, with
// at least one decimal place: 2.5, 1000.0, 18446744073709552000.0, -0.0.
std::string float_text(double v) {
  // Both zeros compare equal to 0, so the sign bit is what tells -0.0 from 0.0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Must come before the conversion: "inf" and "nan" have no exponent part for the code below to
  // split off.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent keeps its sign and leading zero, as in "+03" or "-03", and stoi accepts both.
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  // For 2.5 the form is 2.5e+00, so point is 1 and the digits "25" are cut into "2.5".
  const int point = exp + 1;  // digits before the decimal point
  // 0.001 is 1e-03: point is -2, which puts two zeros between "0." and the digit 1.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// --- messages -----------------------------------------------------------------

std::string quote(std::string_view text) { return text::debug_quote(text); }

// Without a position the message stands alone, so no meaningless line and column are printed.
std::string ReadError::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::debug() const {
  return "Error(" + quote(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

// Names the value found, for the middle of "invalid type: ..., expected ...". Scalars show their
// content, while containers give just their kind, which keeps the message short however large they
// are.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case Node::Kind::Float:
      return "floating point `" + float_text(n.f) + "`";
    case Node::Kind::String:
      return "string " + quote(n.s);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
    case Node::Kind::Pending:
      break;
  }
  return "value";
}

// --- Context ------------------------------------------------------------------

namespace {
// Where a wrong value is noticed: a scalar once read through, a container at
// its opening bracket.
std::size_t noticed_at(const Node& n) {
  return (n.kind == Node::Kind::Array || n.kind == Node::Kind::Object) ? n.begin : n.end;
}
}  // namespace

// A broken node reports the fault in its text instead of a wrong type, so readers may call this
// without testing for that first. Like the other fail functions it stores the error and returns
// false, which lets a reader write "return cx.fail_type(...)".
bool Context::fail_type(const Node& n, std::string_view expected) {
  if (broken(n)) return fail_broken(n);
  error_ = doc_.at(noticed_at(n),
                   "invalid type: " + describe(n) + ", expected " + std::string(expected));
  return false;
}

// For a value of an acceptable kind but outside the range, such as 300 read as u8; a wrong kind
// belongs to fail_type.
bool Context::fail_value(const Node& n, std::string_view expected) {
  if (broken(n)) return fail_broken(n);
  error_ = doc_.at(noticed_at(n),
                   "invalid value: " + describe(n) + ", expected " + std::string(expected));
  return false;
}

// Reports at the end of the node even for a container, unlike fail_type and fail_value, which use
// its opening bracket.
bool Context::fail_after(const Node& n, std::string message) {
  error_ = doc_.at(n.end, std::move(message));
  return false;
}

bool Context::fail_duplicate(const Member& m) {
  // Noticed with the key read; reported where the white space after it ends.
  const std::size_t at = doc_.has_text() ? skip_ws(doc_.text(), m.key_end) : 0;
  error_ = doc_.at(at, "duplicate field `" + m.key + "`");
  return false;
}

// The wording depends on how many names there are: none, one, two joined by "or", or a
// comma-separated list after "one of". The names appear in the order given.
bool Context::fail_unknown_variant(const Node& n, const std::vector<std::string>& names) {
  std::string message = "unknown variant `" + n.s + "`, ";
  if (names.empty()) {
    message += "there are no variants";
  } else if (names.size() == 1) {
    message += "expected `" + names[0] + "`";
  } else if (names.size() == 2) {
    message += "expected `" + names[0] + "` or `" + names[1] + "`";
  } else {
    message += "expected one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) message += ", ";
      message += "`" + names[k] + "`";
    }
  }
  error_ = doc_.at(n.end, std::move(message));
  return false;
}

bool Context::fail_lone_surrogate(std::size_t at) {
  error_ = doc_.at(at, kLoneSurrogate);
  return false;
}

// A lone surrogate recorded in the node has its own index and goes first; otherwise the node is
// broken because of the syntax of the text.
bool Context::fail_broken(const Node& n) {
  if (n.lone_surrogate != Node::npos) return fail_lone_surrogate(n.lone_surrogate);
  return fail_syntax();
}

// Prefers the fault already kept by the document and falls back to "expected value" at the end of
// the text.
bool Context::fail_syntax() {
  error_ =
      doc_.syntax_error() ? *doc_.syntax_error() : doc_.at(doc_.text().size(), "expected value");
  return false;
}

// Call it after the first "used" elements were read. It checks that nothing follows them and does
// not notice an array that is too short, so the caller has to handle missing elements.
bool Context::finish_fixed_array(const Node& array, std::size_t used) {
  // With no text to point into, the element count decides and the error carries no position.
  if (!doc_.has_text()) {
    if (array.items.size() <= used) return true;
    error_ = ReadError{"invalid length " + std::to_string(array.items.size()) +
                       ", expected fewer elements in array"};
    return false;
  }
  // Nothing but the closing bracket may follow the elements taken.
  used = std::min(used, array.items.size());
  const std::string& t = doc_.text();
  // With no element taken the search starts just after the opening bracket, otherwise just after
  // the last element taken.
  std::size_t p = skip_ws(t, used == 0 ? array.begin + 1 : array.items[used - 1].end);
  if (p >= t.size()) {
    error_ = doc_.at(t.size(), "EOF while parsing a list");
    return false;
  }
  if (t[p] == ']') return true;
  if (t[p] == ',') {
    p = skip_ws(t, p + 1);
    // In [1,] with one element used, p lands on the bracket and the fault is a trailing comma. In
    // [1,2,3] with two used, it lands on the 3 and the fault is trailing characters at index 6,
    // one past that digit.
    const bool comma = p < t.size() && t[p] == ']';
    error_ = doc_.at(p + 1, comma ? "trailing comma" : "trailing characters");
    return false;
  }
  error_ = doc_.at(p + 1, "trailing characters");
  return false;
}

std::string Context::with_elements(std::string_view what, std::size_t count) {
  return std::string(what) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// --- readers ------------------------------------------------------------------

namespace detail {

// Shared by the unsigned readers, which pass their own maximum. out is written only on success.
bool read_unsigned(Context& cx, const Node& n, std::uint64_t max, std::string_view name,
                   std::uint64_t& out) {
  if (Context::broken(n)) return cx.fail_broken(n);
  if (n.kind == Node::Kind::Unsigned) {
    if (n.u > max) return cx.fail_value(n, name);
    out = n.u;
    return true;
  }
  // Refused without looking at n.i, so a number that should be accepted here has to arrive as
  // Unsigned. The kind is still an integer, hence a wrong value and not a wrong type.
  if (n.kind == Node::Kind::Signed) return cx.fail_value(n, name);
  return cx.fail_type(n, name);
}

bool read_signed(Context& cx, const Node& n, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out) {
  if (Context::broken(n)) return cx.fail_broken(n);
  if (n.kind == Node::Kind::Unsigned) {
    // Compared as unsigned before the cast: 9223372036854775808 is one above the i64 maximum and
    // would turn negative if cast first.
    if (n.u > static_cast<std::uint64_t>(max)) return cx.fail_value(n, name);
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Node::Kind::Signed) {
    if (n.i < min || n.i > max) return cx.fail_value(n, name);
    out = n.i;
    return true;
  }
  return cx.fail_type(n, name);
}

// Checks what lies beyond the root value. A syntax error of the document comes before trailing
// characters, and a document without text has nothing left to check.
std::optional<ReadError> check_rest(const Document& doc) {
  if (doc.syntax_error()) return doc.syntax_error();
  if (!doc.has_text()) return std::nullopt;
  const std::size_t p = skip_ws(doc.text(), doc.root().end);
  // For the text "{} x" the root ends at 2, p is 3 and the fault is given at 4, one past the
  // offending character.
  if (p < doc.text().size()) return doc.at(p + 1, "trailing characters");
  return std::nullopt;
}

}  // namespace detail

namespace {

template <class U>
Reader<U> unsigned_reader(const char* name) {
  // The lambda keeps the pointer and not a copy of the name, so name must outlive the reader; the
  // string literals passed below do.
  return Reader<U>(name, [name](Context& cx, const Node& n, U& out) {
    std::uint64_t v = 0;
    if (!detail::read_unsigned(cx, n, std::numeric_limits<U>::max(), name, v)) return false;
    // Loses nothing, since read_unsigned has already held v to the maximum of U.
    out = static_cast<U>(v);
    return true;
  });
}

template <class S>
Reader<S> signed_reader(const char* name) {
  return Reader<S>(name, [name](Context& cx, const Node& n, S& out) {
    std::int64_t v = 0;
    if (!detail::read_signed(cx, n, std::numeric_limits<S>::min(), std::numeric_limits<S>::max(),
                             name, v)) {
      return false;
    }
    out = static_cast<S>(v);
    return true;
  });
}

}  // namespace

Reader<std::string> string() {
  return Reader<std::string>("a string", [](Context& cx, const Node& n, std::string& out) {
    // A broken string also goes to fail_type, which turns it into the report of the text fault.
    if (n.kind != Node::Kind::String || Context::broken(n)) return cx.fail_type(n, "a string");
    out = n.s;
    return true;
  });
}

Reader<bool> boolean() {
  return Reader<bool>("a boolean", [](Context& cx, const Node& n, bool& out) {
    if (n.kind != Node::Kind::Bool || Context::broken(n)) return cx.fail_type(n, "a boolean");
    out = n.boolean;
    return true;
  });
}

Reader<double> f64() {
  return Reader<double>("f64", [](Context& cx, const Node& n, double& out) {
    // Tested up front because the number cases below return without passing through fail_type.
    if (Context::broken(n)) return cx.fail_broken(n);
    switch (n.kind) {
      case Node::Kind::Unsigned:
        // Integers are accepted as f64, but above 2^53 they may be rounded: 18446744073709551615
        // becomes 18446744073709551616.
        out = static_cast<double>(n.u);
        return true;
      case Node::Kind::Signed:
        out = static_cast<double>(n.i);
        return true;
      case Node::Kind::Float:
        out = n.f;
        return true;
      default:
        return cx.fail_type(n, "f64");
    }
  });
}

Reader<std::int64_t> i64() { return signed_reader<std::int64_t>("i64"); }
Reader<std::int32_t> i32() { return signed_reader<std::int32_t>("i32"); }
Reader<std::uint64_t> u64() { return unsigned_reader<std::uint64_t>("u64"); }
Reader<std::uint32_t> u32() { return unsigned_reader<std::uint32_t>("u32"); }
Reader<std::uint16_t> u16() { return unsigned_reader<std::uint16_t>("u16"); }
Reader<std::uint8_t> u8() { return unsigned_reader<std::uint8_t>("u8"); }
Reader<std::size_t> usize() { return unsigned_reader<std::size_t>("usize"); }

Reader<nlohmann::json> any() {
  return Reader<nlohmann::json>("any valid JSON value",
                                [](Context& cx, const Node& n, nlohmann::json& out) {
                                  // Every string of the value is read.
                                  if (auto at = first_lone_surrogate(n); at != Node::npos)
                                    return cx.fail_lone_surrogate(at);
                                  // An unfinished value must not reach to_json, or the caller
                                  // would get part of it as if it were whole.
                                  if (!n.closed) return cx.fail_syntax();
                                  out = to_json(n);
                                  return true;
                                });
}

}  // namespace zv::json
