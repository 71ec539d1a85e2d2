// Wording the first syntax fault of a text the parser refused: a scanner of
// its own walks the text in reading order and names the fault as our callers
// report it ("EOF while parsing a value", "trailing comma", "expected `:`",
// "recursion limit exceeded", ...) with the index it is noticed at.
#include "base/detail/json_strict_parts.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace zv::json::parts {
namespace {

// Finds the first syntax fault of a text that the parser refused, and words it.
class Scanner {
 public:
  // Keeps a view of the text, which must outlive the scanner.
  Scanner(std::string_view t, std::size_t max_depth) : t_(t), n_(t.size()), max_depth_(max_depth) {}

  // (index for position_of, message) of the first fault, if any.
  std::optional<std::pair<std::size_t, std::string>> run() {
    value(0);
    return fault_;
  }

 private:
  // The first fault wins and later calls leave it alone. Indexes are capped at the text length,
  // and the false result unwinds the nested calls. Most callers pass i_ + 1, one past the
  // offending character.
  bool fail(std::size_t index, const char* message) {
    if (!fault_) fault_ = std::make_pair(std::min(index, n_), std::string(message));
    return false;
  }
  bool eof() const { return i_ >= n_; }
  void ws() { i_ = skip_ws(t_, i_); }

  // depth counts the containers already open around this value.
  bool value(std::size_t depth) {
    ws();
    if (eof()) return fail(n_, "EOF while parsing a value");
    const char c = t_[i_];
    switch (c) {
      case '"':
        return string();
      case 't':
        return ident("true");
      case 'f':
        return ident("false");
      case 'n':
        return ident("null");
      case '[':
      case '{':
        // With a limit of 2, the third bracket of "[[[" is met at depth 2 and refused at index 3.
        // This also bounds the recursion of the scanner itself.
        if (depth + 1 > max_depth_) return fail(i_ + 1, "recursion limit exceeded");
        ++i_;
        return c == '[' ? list(depth + 1) : object(depth + 1);
      default:
        if (c == '-' || is_digit(c)) return number();
        return fail(i_ + 1, "expected value");
    }
  }

  // The caller has matched the first letter. "nul" ends in the EOF fault, while "nulx" fails at
  // index 4, one past the x.
  bool ident(std::string_view word) {
    ++i_;
    for (char c : word.substr(1)) {
      if (eof()) return fail(n_, "EOF while parsing a value");
      if (t_[i_] != c) return fail(i_ + 1, "expected ident");
      ++i_;
    }
    return true;
  }

  // Requires at least one digit, so "1." is an EOF fault and "1.x" an invalid number.
  bool digits() {
    if (eof()) return fail(n_, "EOF while parsing a value");
    if (!is_digit(t_[i_])) return fail(i_ + 1, "invalid number");
    while (!eof() && is_digit(t_[i_])) ++i_;
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    if (eof()) return fail(n_, "EOF while parsing a value");
    if (t_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "01" is refused at index 2, while "0.1" and "0e1" go on.
      if (!eof() && is_digit(t_[i_])) return fail(i_ + 1, "invalid number");
    } else if (!digits()) {
      return false;
    }
    if (!eof() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!eof() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!eof() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    // strtod needs a terminated string, which a view into the text does not give.
    const std::string token(t_.substr(start, i_ - start));
    // 1e400 becomes infinite and is refused at the end of the token. A number too small, such as
    // 1e-400, stays finite and passes.
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
      return fail(i_, "number out of range");
    }
    return true;
  }

  // Shifts in one hex digit per turn: 00e9 gives 14, then 14 * 16 + 9 = 233. On success i_ stands
  // just past the fourth digit.
  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(n_, "EOF while parsing a string");
      const int d = hex_digit(t_[i_]);
      if (d < 0) return fail(i_ + 1, "invalid escape");
      out = out * 16 + static_cast<unsigned>(d);
      ++i_;
    }
    return true;
  }

  bool utf8() {
    const text::Utf8Step step = text::utf8_step(t_, i_);
    if (step.need == 0) return fail(i_ + 1, "invalid unicode code point");
    // Steps over the lead byte and the bytes that fitted, so on a short sequence i_ is at the byte
    // that broke it or at the end of the text.
    i_ += 1 + step.got;
    if (step.got == step.need) return true;
    if (eof()) return fail(n_, "EOF while parsing a string");
    return fail(i_ + 1, "invalid unicode code point");
  }

  bool string() {
    ++i_;
    while (true) {
      if (eof()) return fail(n_, "EOF while parsing a string");
      // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
      // for a control character.
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20)
        return fail(i_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (eof()) return fail(n_, "EOF while parsing a string");
      const char e = t_[i_];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++i_;
        continue;
      }
      if (e != 'u') return fail(i_ + 1, "invalid escape");
      ++i_;
      unsigned cp;
      if (!hex4(cp)) return false;
      // The low half of a pair cannot come first. The index is i_ without 1 added, since i_ is
      // already past the escape.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i_, "lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i_ + 1 >= n_ || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
          return fail(i_, "lone leading surrogate in hex escape");
        }
        i_ += 2;
        unsigned low;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(i_, "lone leading surrogate in hex escape");
      }
    }
  }

  bool list(std::size_t depth) {
    ws();
    if (eof()) return fail(n_, "EOF while parsing a list");
    if (t_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      ws();
      if (eof()) return fail(n_, "EOF while parsing a list");
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return fail(i_ + 1, "expected `,` or `]`");
      ++i_;
      ws();
      // At the end of the text nothing is reported here; value() then words it, so "[1," gives
      // "EOF while parsing a value".
      if (!eof() && t_[i_] == ']') return fail(i_ + 1, "trailing comma");
    }
  }

  bool object(std::size_t depth) {
    ws();
    if (eof()) return fail(n_, "EOF while parsing an object");
    if (t_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      // i_ is within the text on each turn: the end was ruled out before the loop and again after
      // the comma.
      if (t_[i_] != '"') return fail(i_ + 1, "key must be a string");
      if (!string()) return false;
      ws();
      if (eof()) return fail(n_, "EOF while parsing an object");
      if (t_[i_] != ':') return fail(i_ + 1, "expected `:`");
      ++i_;
      if (!value(depth)) return false;
      ws();
      if (eof()) return fail(n_, "EOF while parsing an object");
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return fail(i_ + 1, "expected `,` or `}`");
      ++i_;
      ws();
      // After a comma the end of the text is worded as a missing value, not as an unfinished
      // object. The test also guards the lookup on the next line.
      if (eof()) return fail(n_, "EOF while parsing a value");
      if (t_[i_] == '}') return fail(i_ + 1, "trailing comma");
    }
  }

  std::string_view t_;
  std::size_t n_;
  std::size_t max_depth_;
  // Index of the next unread byte; the scanning functions move it forward and never back.
  std::size_t i_ = 0;
  std::optional<std::pair<std::size_t, std::string>> fault_;
};

}  // namespace

// Returns nothing when the scanner accepts the first value, so the caller must be ready for a
// refused text without a worded fault.
std::optional<std::pair<std::size_t, std::string>> first_syntax_fault(std::string_view text,
                                                                      std::size_t max_depth) {
  return Scanner(text, max_depth).run();
}

}  // namespace zv::json::parts
