#include "base/json_strict.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "base/text.hpp"

namespace zv::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// Line from 1; column = bytes between the start of the line and `index`.
std::pair<std::size_t, std::size_t> position_of(std::string_view t, std::size_t index) {
  index = std::min(index, t.size());
  const std::size_t nl = t.substr(0, index).rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k) line += t[k] == '\n';
  return {line, index - line_start};
}

// Shortest text that reads back as the same double, without exponent, with
// at least one decimal place: 2.5, 1000.0, 18446744073709552000.0, -0.0.
std::string float_text(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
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
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const int point = exp + 1;  // digits before the decimal point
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

// --- syntax faults ---------------------------------------------------------

// Finds the first syntax fault of a text that the parser refused, and words it.
class Scanner {
 public:
  Scanner(std::string_view t, std::size_t max_depth) : t_(t), n_(t.size()), max_depth_(max_depth) {}

  // (index for position_of, message) of the first fault, if any.
  std::optional<std::pair<std::size_t, std::string>> run() {
    value(0);
    return fault_;
  }

 private:
  bool fail(std::size_t index, const char* message) {
    if (!fault_) fault_ = std::make_pair(std::min(index, n_), std::string(message));
    return false;
  }
  bool eof() const { return i_ >= n_; }
  void ws() { i_ = skip_ws(t_, i_); }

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
        if (depth + 1 > max_depth_) return fail(i_ + 1, "recursion limit exceeded");
        ++i_;
        return c == '[' ? list(depth + 1) : object(depth + 1);
      default:
        if (c == '-' || is_digit(c)) return number();
        return fail(i_ + 1, "expected value");
    }
  }

  bool ident(std::string_view word) {
    ++i_;
    for (char c : word.substr(1)) {
      if (eof()) return fail(n_, "EOF while parsing a value");
      if (t_[i_] != c) return fail(i_ + 1, "expected ident");
      ++i_;
    }
    return true;
  }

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
    const std::string token(t_.substr(start, i_ - start));
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
      return fail(i_, "number out of range");
    }
    return true;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(n_, "EOF while parsing a string");
      const char c = t_[i_];
      unsigned d;
      if (is_digit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail(i_ + 1, "invalid escape");
      }
      out = out * 16 + d;
      ++i_;
    }
    return true;
  }

  bool utf8() {
    const text::Utf8Step step = text::utf8_step(t_, i_);
    if (step.need == 0) return fail(i_ + 1, "invalid unicode code point");
    i_ += 1 + step.got;
    if (step.got == step.need) return true;
    if (eof()) return fail(n_, "EOF while parsing a string");
    return fail(i_ + 1, "invalid unicode code point");
  }

  bool string() {
    ++i_;
    while (true) {
      if (eof()) return fail(n_, "EOF while parsing a string");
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
      if (eof()) return fail(n_, "EOF while parsing a value");
      if (t_[i_] == '}') return fail(i_ + 1, "trailing comma");
    }
  }

  std::string_view t_;
  std::size_t n_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
  std::optional<std::pair<std::size_t, std::string>> fault_;
};

// --- lone surrogates ---------------------------------------------------------

constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";

struct LoneSurrogate {
  std::size_t at;     // offset of its backslash
  std::size_t fault;  // where reading it fails
};

std::optional<unsigned> hex4_at(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    unsigned d;
    if (is_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

// The parser refuses a lone surrogate escape outright, though a skipped value
// may hold one. Each is rewritten in place to \uFFFD (same length, so every
// offset stays) and remembered, so that reading the string still fails.
std::vector<LoneSurrogate> mask_lone_surrogates(std::string& t) {
  std::vector<LoneSurrogate> found;
  bool in_string = false;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= t.size() || t[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const auto cp = hex4_at(t, i + 2);
    if (!cp) {
      i += 2;
      continue;
    }
    std::size_t fault = i + 6;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      const bool escape_follows = i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u';
      const auto next = escape_follows ? hex4_at(t, i + 8) : std::nullopt;
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
      if (next) fault = i + 12;
    } else if (*cp < 0xDC00 || *cp > 0xDFFF) {
      i += 6;
      continue;
    }
    found.push_back({i, fault});
    t.replace(i + 2, 4, "FFFD");
    i += 6;
  }
  return found;
}

std::size_t first_lone_surrogate(const Node& n) {
  if (n.lone_surrogate != Node::npos) return n.lone_surrogate;
  for (const Node& item : n.items) {
    if (auto at = first_lone_surrogate(item); at != Node::npos) return at;
  }
  for (const Member& m : n.members) {
    if (m.key_lone_surrogate != Node::npos) return m.key_lone_surrogate;
    if (auto at = first_lone_surrogate(m.value); at != Node::npos) return at;
  }
  return Node::npos;
}

// --- building the tree ----------------------------------------------------

// An input iterator that tells how far the parser has read.
struct Counting {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** mark = nullptr;

  reference operator*() const { return *p; }
  Counting& operator++() {
    ++p;
    *mark = p;
    return *this;
  }
  Counting operator++(int) {
    Counting before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Counting& o) const { return p == o.p; }
  bool operator!=(const Counting& o) const { return p != o.p; }
};

nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Bool:
      return n.boolean;
    case Node::Kind::Unsigned:
      return n.u;
    case Node::Kind::Signed:
      return n.i;
    case Node::Kind::Float:
      return n.f;
    case Node::Kind::String:
      return n.s;
    case Node::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Node& item : n.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const Member& m : n.members) o[m.key] = to_json(m.value);
      return o;
    }
    case Node::Kind::Null:
    case Node::Kind::Pending:
      break;
  }
  return nullptr;
}

}  // namespace

// The parser's event handler: builds the Node tree with byte offsets.
class Builder {
 public:
  using json = nlohmann::json;

  Builder(Document& doc, const char* base, std::vector<LoneSurrogate> lone, std::size_t max_depth)
      : doc_(doc), base_(base), mark_(base_), max_depth_(max_depth), lone_(std::move(lone)) {}

  const char** mark() { return &mark_; }
  bool depth_exceeded() const { return depth_exceeded_; }
  Node* last_number() const { return last_number_; }
  std::size_t last_number_end() const { return last_number_end_; }

  bool null() { return scalar(Node{}, exact_end()); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return scalar(std::move(n), exact_end());
  }
  bool number_integer(json::number_integer_t v) {
    // Only negative texts arrive here; "-0" reads as the float -0.0.
    Node n;
    if (v == 0) {
      n.kind = Node::Kind::Float;
      n.f = -0.0;
    } else {
      n.kind = Node::Kind::Signed;
      n.i = v;
    }
    return number(std::move(n), v == 0);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.u = v;
    return number(std::move(n), v == 0);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    Node n;
    n.kind = Node::Kind::Float;
    n.f = v;
    return number(std::move(n), false);
  }
  bool string(json::string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.s = v;
    n.lone_surrogate = lone_surrogate_before(exact_end());
    return scalar(std::move(n), exact_end());
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the text parser

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    Member m;
    m.key = k;
    m.key_end = exact_end();
    m.key_lone_surrogate = lone_surrogate_before(m.key_end);
    m.value.kind = Node::Kind::Pending;
    m.value.closed = false;
    stack_.back()->members.push_back(std::move(m));
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  std::size_t exact_end() const { return static_cast<std::size_t>(mark_ - base_); }

  // Strings arrive in text order: the masked escapes before `end` that no
  // earlier string took belong to this one; the first one counts.
  std::size_t lone_surrogate_before(std::size_t end) {
    std::size_t first = Node::npos;
    for (; next_lone_ < lone_.size() && lone_[next_lone_].at < end; ++next_lone_) {
      if (first == Node::npos) first = lone_[next_lone_].fault;
    }
    return first;
  }

  // A number ends one byte before the read position when the parser had to
  // look at the next byte to see it end, which is always the case before
  // the end of the text; at the end, the last byte is the number's own
  // digit, unless it was the digit after a leading zero.
  std::size_t number_end(bool integer_zero) const {
    const std::size_t p = exact_end();
    const std::string& t = doc_.text_;
    if (p < t.size()) return p - 1;
    if (!is_digit(t[p - 1])) return p - 1;
    if (integer_zero && p >= 2 && is_digit(t[p - 2])) return p - 1;
    return p;
  }

  bool number(Node n, bool integer_zero) {
    const std::size_t end = number_end(integer_zero);
    Node* placed = place(std::move(n));
    placed->end = end;
    last_number_ = placed;
    last_number_end_ = end;
    return true;
  }

  bool scalar(Node n, std::size_t end) {
    n.end = end;
    place(std::move(n));
    last_number_ = nullptr;
    return true;
  }

  Node* place(Node n) {
    if (stack_.empty()) {
      doc_.root_ = std::move(n);
      return &doc_.root_;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.back().value = std::move(n);
    return &top->members.back().value;
  }

  bool open(Node::Kind kind) {
    Node n;
    n.kind = kind;
    n.closed = false;
    n.begin = exact_end() - 1;
    Node* placed = place(std::move(n));
    last_number_ = nullptr;
    if (stack_.size() + 1 > max_depth_) {
      // Left open and unentered: its kind is known, its content is not.
      depth_exceeded_ = true;
      depth_error_at_ = placed->begin + 1;
      return false;
    }
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    Node* top = stack_.back();
    top->closed = true;
    top->end = exact_end();
    stack_.pop_back();
    last_number_ = nullptr;
    return true;
  }

 public:
  std::size_t depth_error_at() const { return depth_error_at_; }

 private:
  Document& doc_;
  const char* base_;
  const char* mark_;
  std::size_t max_depth_;
  std::vector<Node*> stack_;
  bool depth_exceeded_ = false;
  std::size_t depth_error_at_ = 0;
  Node* last_number_ = nullptr;
  std::size_t last_number_end_ = 0;
  std::vector<LoneSurrogate> lone_;
  std::size_t next_lone_ = 0;
};

// --- Document ----------------------------------------------------------------

ReadError Document::at(std::size_t offset, std::string message) const {
  if (!has_text_) return ReadError{std::move(message)};
  auto [line, column] = position_of(text_, offset);
  return ReadError{std::move(message), line, column};
}

Document Document::parse(std::string_view text, ParseOptions options) {
  Document doc;
  doc.text_ = std::string(text);
  doc.has_text_ = true;
  doc.root_.kind = Node::Kind::Pending;
  doc.root_.closed = false;

  std::string masked = doc.text_;
  std::vector<LoneSurrogate> lone = mask_lone_surrogates(masked);

  // Returns the index at which the fault was noticed.
  const auto from_scanner = [&doc, &options, &masked](std::size_t fallback) {
    if (auto fault = Scanner(masked, options.max_depth).run()) {
      doc.syntax_error_ = doc.at(fault->first, std::move(fault->second));
      return fault->first;
    }
    doc.syntax_error_ = doc.at(fallback, "expected value");
    return fallback;
  };

  // A byte order mark is no JSON white space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    from_scanner(1);
    return doc;
  }

  const char* base = masked.data();
  Builder builder(doc, base, std::move(lone), options.max_depth);
  Counting first{base, builder.mark()};
  Counting last{base + masked.size(), builder.mark()};
  const bool ok =
      nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false);
  if (!ok) {
    if (builder.depth_exceeded()) {
      doc.syntax_error_ = doc.at(builder.depth_error_at(), "recursion limit exceeded");
    } else {
      const std::size_t at = from_scanner(static_cast<std::size_t>(*builder.mark() - base));
      // A digit after a leading zero belongs to the number, which is then bad.
      if (Node* n = builder.last_number(); n && doc.syntax_error_->message == "invalid number" &&
                                           at == builder.last_number_end() + 1) {
        n->closed = false;
      }
    }
    return doc;
  }
  const Node& root = doc.root_;
  const bool number = root.kind == Node::Kind::Unsigned || root.kind == Node::Kind::Signed ||
                      root.kind == Node::Kind::Float;
  if (number && root.end < doc.text_.size() && is_digit(doc.text_[root.end])) {
    doc.syntax_error_ = doc.at(root.end + 1, "invalid number");
    doc.root_.closed = false;
  }
  return doc;
}

namespace {

Node node_of(const nlohmann::json& v, std::size_t depth, std::size_t max_depth, bool& too_deep) {
  Node n;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case T::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        n.kind = Node::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::Signed;
        n.i = i;
      }
      break;
    }
    case T::number_float:
      n.kind = Node::Kind::Float;
      n.f = v.get<double>();
      break;
    case T::string:
      n.kind = Node::Kind::String;
      n.s = v.get_ref<const std::string&>();
      break;
    case T::array:
    case T::object:
    case T::binary:
      if (depth + 1 > max_depth) {
        too_deep = true;
        n.kind = Node::Kind::Pending;
        n.closed = false;
        break;
      }
      if (v.is_object()) {
        n.kind = Node::Kind::Object;
        for (const auto& [k, child] : v.items()) {
          Member m;
          m.key = k;
          m.value = node_of(child, depth + 1, max_depth, too_deep);
          n.members.push_back(std::move(m));
        }
      } else {
        n.kind = Node::Kind::Array;
        if (v.is_binary()) {
          for (std::uint8_t byte : v.get_binary()) {
            Node b;
            b.kind = Node::Kind::Unsigned;
            b.u = byte;
            n.items.push_back(std::move(b));
          }
        } else {
          for (const auto& child : v)
            n.items.push_back(node_of(child, depth + 1, max_depth, too_deep));
        }
      }
      break;
    case T::null:
    case T::discarded:
      break;
  }
  return n;
}

}  // namespace

Document Document::from_value(const nlohmann::json& value, ParseOptions options) {
  Document doc;
  bool too_deep = false;
  doc.root_ = node_of(value, 0, options.max_depth, too_deep);
  if (too_deep) doc.syntax_error_ = ReadError{"recursion limit exceeded"};
  return doc;
}

// --- messages -----------------------------------------------------------------

std::string quote(std::string_view text) { return text::debug_quote(text); }

std::string ReadError::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::debug() const {
  return "Error(" + quote(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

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

bool Context::fail_type(const Node& n, std::string_view expected) {
  if (broken(n)) return fail_broken(n);
  error_ = doc_.at(noticed_at(n),
                   "invalid type: " + describe(n) + ", expected " + std::string(expected));
  return false;
}

bool Context::fail_value(const Node& n, std::string_view expected) {
  if (broken(n)) return fail_broken(n);
  error_ = doc_.at(noticed_at(n),
                   "invalid value: " + describe(n) + ", expected " + std::string(expected));
  return false;
}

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

bool Context::fail_broken(const Node& n) {
  if (n.lone_surrogate != Node::npos) return fail_lone_surrogate(n.lone_surrogate);
  return fail_syntax();
}

bool Context::fail_syntax() {
  error_ =
      doc_.syntax_error() ? *doc_.syntax_error() : doc_.at(doc_.text().size(), "expected value");
  return false;
}

bool Context::finish_fixed_array(const Node& array, std::size_t used) {
  if (!doc_.has_text()) {
    if (array.items.size() <= used) return true;
    error_ = ReadError{"invalid length " + std::to_string(array.items.size()) +
                       ", expected fewer elements in array"};
    return false;
  }
  // Nothing but the closing bracket may follow the elements taken.
  used = std::min(used, array.items.size());
  const std::string& t = doc_.text();
  std::size_t p = skip_ws(t, used == 0 ? array.begin + 1 : array.items[used - 1].end);
  if (p >= t.size()) {
    error_ = doc_.at(t.size(), "EOF while parsing a list");
    return false;
  }
  if (t[p] == ']') return true;
  if (t[p] == ',') {
    p = skip_ws(t, p + 1);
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

bool read_unsigned(Context& cx, const Node& n, std::uint64_t max, std::string_view name,
                   std::uint64_t& out) {
  if (Context::broken(n)) return cx.fail_broken(n);
  if (n.kind == Node::Kind::Unsigned) {
    if (n.u > max) return cx.fail_value(n, name);
    out = n.u;
    return true;
  }
  if (n.kind == Node::Kind::Signed) return cx.fail_value(n, name);
  return cx.fail_type(n, name);
}

bool read_signed(Context& cx, const Node& n, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out) {
  if (Context::broken(n)) return cx.fail_broken(n);
  if (n.kind == Node::Kind::Unsigned) {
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

std::optional<ReadError> check_rest(const Document& doc) {
  if (doc.syntax_error()) return doc.syntax_error();
  if (!doc.has_text()) return std::nullopt;
  const std::size_t p = skip_ws(doc.text(), doc.root().end);
  if (p < doc.text().size()) return doc.at(p + 1, "trailing characters");
  return std::nullopt;
}

}  // namespace detail

namespace {

template <class U>
Reader<U> unsigned_reader(const char* name) {
  return Reader<U>(name, [name](Context& cx, const Node& n, U& out) {
    std::uint64_t v = 0;
    if (!detail::read_unsigned(cx, n, std::numeric_limits<U>::max(), name, v)) return false;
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
    if (Context::broken(n)) return cx.fail_broken(n);
    switch (n.kind) {
      case Node::Kind::Unsigned:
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
                                  if (!n.closed) return cx.fail_syntax();
                                  out = to_json(n);
                                  return true;
                                });
}

ReadResult<nlohmann::json> parse(std::string_view text, ParseOptions options) {
  Document doc = Document::parse(text, options);
  if (auto at = first_lone_surrogate(doc.root()); at != Node::npos) return doc.at(at, kLoneSurrogate);
  if (auto fault = detail::check_rest(doc)) return std::move(*fault);
  return to_json(doc.root());
}

}  // namespace zv::json
