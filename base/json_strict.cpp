// Reading one JSON text into the Node tree the typed readers walk
// (Document::parse), or an already parsed value (Document::from_value), and
// the untyped parse. nlohmann's SAX parser reads the text; the tree keeps the
// byte offsets the messages need, containers the parser stopped inside stay
// open, and the lone surrogate escapes the parser would refuse outright are
// masked first so that a value skipped on the way may hold one.
#include "base/json_strict.hpp"

#include <iterator>

#include "base/detail/json_strict_parts.hpp"

namespace zv::json {

using parts::first_lone_surrogate;
using parts::hex_digit;
using parts::is_digit;
using parts::kLoneSurrogate;
using parts::to_json;

namespace parts {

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

}  // namespace parts

namespace {

// Line from 1; column = bytes between the start of the line and `index`.
std::pair<std::size_t, std::size_t> position_of(std::string_view t, std::size_t index) {
  index = std::min(index, t.size());
  const std::size_t nl = t.substr(0, index).rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k) line += t[k] == '\n';
  return {line, index - line_start};
}

// --- lone surrogates ---------------------------------------------------------

struct LoneSurrogate {
  std::size_t at;     // offset of its backslash
  std::size_t fault;  // where reading it fails
};

std::optional<unsigned> hex4_at(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = hex_digit(t[k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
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
    if (auto fault = parts::first_syntax_fault(masked, options.max_depth)) {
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

ReadResult<nlohmann::json> parse(std::string_view text, ParseOptions options) {
  Document doc = Document::parse(text, options);
  if (auto at = first_lone_surrogate(doc.root()); at != Node::npos)
    return doc.at(at, kLoneSurrogate);
  if (auto fault = detail::check_rest(doc)) return std::move(*fault);
  return to_json(doc.root());
}

}  // namespace zv::json
