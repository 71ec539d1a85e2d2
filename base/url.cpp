#include "base/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>

namespace zv::url {
namespace {

constexpr std::string_view kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Percent-encode sets, as predicates over one byte. Bytes above 0x7E are in
// every set, so UTF-8 sequences come out byte by byte.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char b, Set set) {
  if (b < 0x20 || b > 0x7E) return true;
  auto c = static_cast<char>(b);
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(b, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(b, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(b, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void encode_into(std::string& out, std::string_view text, Set set) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      append_encoded(out, b);
    } else {
      out += c;
    }
  }
}

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Replaces invalid UTF-8 by U+FFFD (what decoding "without BOM or fail" does
// for the form parser).
std::string utf8_repair(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += in[i++];
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= in.size();
    std::uint32_t cp = ok ? (b & (0xFF >> (len + 1))) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto n = static_cast<unsigned char>(in[i + k]);
      if ((n & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (n & 0x3F);
      }
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and the continuation bytes that belonged to it.
      ++i;
      while (len > 1 && i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// ---- hosts ----------------------------------------------------------------

// One IPv4 part: decimal, 0x-hex or 0-octal. Values saturate above 2^32 so
// that an oversized part still fails the range checks.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err("invalid IPv4 address");
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto fail = [] { return err("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (in[p] == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (p < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          int n = in[p] - '0';
          if (v == -1) {
            v = n;
          } else if (v == 0) {
            return fail();
          } else {
            v = v * 10 + n;
          }
          if (v > 255) return fail();
          ++p;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::uint16_t v = pieces[i];
    std::string h;
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool fast = is_ascii(domain);
  if (fast) {
    for (auto label : split(domain, '.')) {
      if (starts_with_ci(label, "xn--")) fast = false;
    }
  }
  std::string ascii;
  if (fast) {
    ascii.reserve(domain.size());
    for (char c : domain) ascii += lower(c);
  } else {
    // A NUL would cut the C string short; it is forbidden in a domain anyway.
    if (domain.find('\0') != std::string::npos) return err("invalid domain character");
    // UTS #46 non-transitional processing, no STD3 rules, no DNS length check.
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || out == nullptr) {
      if (out) idn2_free(out);
      return err("invalid international domain name");
    }
    ascii = out;
    idn2_free(out);
    for (char& c : ascii) c = lower(c);
  }
  if (ascii.empty()) return err("empty host");
  for (char c : ascii) {
    if (forbidden_domain_char(c)) return err("invalid domain character");
  }
  return ascii;
}

struct Host {
  HostKind kind;
  std::string text;
};

Result<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return err("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::move(v6).take_error();
    return Host{HostKind::Ipv6, std::move(*v6)};
  }
  if (opaque) {
    for (char c : input) {
      if (forbidden_host_char(c)) return err("invalid domain character");
    }
    std::string out;
    encode_into(out, input, Set::C0);
    return Host{HostKind::Opaque, std::move(out)};
  }
  auto ascii = domain_to_ascii(utf8_repair(percent_decode(input)));
  if (!ascii) return std::move(ascii).take_error();
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::move(v4).take_error();
    return Host{HostKind::Ipv4, std::move(*v4)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

// ---- paths ----------------------------------------------------------------

bool is_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && starts_with_ci(s, "%2e"));
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) return starts_with_ci(s, ".%2e") || (starts_with_ci(s, "%2e") && s[3] == '.');
  if (s.size() == 6) return starts_with_ci(s, "%2e%2e");
  return false;
}

}  // namespace

// ---- the parser -------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view raw) {
    // Leading/trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    for (char c : raw.substr(b, e - b)) {
      if (c != '\t' && c != '\n' && c != '\r') in_ += c;
    }
  }

  Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  static constexpr int kEof = -1;
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::string_view remaining(std::size_t p) const {
    return p + 1 <= in_.size() ? std::string_view(in_).substr(p + 1) : std::string_view();
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_drive_letter(url_.path_[0], true))
      return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  std::string in_;
  Url url_;
};

Result<Url> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  // The pointer runs one past the end so that every state sees the EOF.
  for (std::size_t p = 0;; ++p) {
    const int c = at(p);
    const bool backslash_sep = special && c == '\\';
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_alpha(static_cast<char>(c))) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          return err("relative URL without a base");
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          return err("relative URL without a base");
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? url_.password_ : url_.username_;
            encode_into(target, std::string_view(&ch, 1), Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_sep) {
          if (at_sign_seen && buffer.empty()) return err("empty host");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::move(host).take_error();
          url_.host_kind_ = host->kind;
          url_.host_ = std::move(host->text);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_sep) {
          --p;
          if (special && buffer.empty()) return err("empty host");
          if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::move(host).take_error();
            url_.host_kind_ = host->kind;
            url_.host_ = std::move(host->text);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (c != kEof && is_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_sep) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return err("invalid port");
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return err("invalid port");
        }
        break;

      case State::File:
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer, false)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::move(host).take_error();
            if (host->text == "localhost") {
              url_.host_kind_ = HostKind::Empty;
              url_.host_.clear();
            } else {
              url_.host_kind_ = host->kind;
              url_.host_ = std::move(host->text);
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || backslash_sep || c == '?' || c == '#') {
          const bool slash = c == '/' || backslash_sep;
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer, false)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, std::string_view(&in_[p], 1), Set::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          encode_into(url_.path_[0], std::string_view(&in_[p], 1), Set::C0);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          encode_into(*url_.query_, buffer, special ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_into(*url_.fragment_, std::string_view(&in_[p], 1), Set::Fragment);
        break;
    }
    if (c == kEof && p >= in_.size()) break;
  }
  // "http://" with nothing after the slashes never reaches the host state.
  if (special && url_.scheme_ != "file" && url_.host_kind_ == HostKind::None) {
    return err("empty host");
  }
  url_.reserialize();
  return std::move(url_);
}

// ---- Url ----------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  for (auto s : kSpecial) {
    if (s == scheme) return true;
  }
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view input) { return Parser(input).run(); }

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

Pairs Url::query_pairs() const { return query_ ? form_urldecode(*query_) : Pairs{}; }

void Url::set_query_pairs(const Pairs& pairs) {
  if (pairs.empty()) {
    query_.reset();
  } else {
    query_ = form_urlencode(pairs);
  }
  reserialize();
}

void Url::clear_query() {
  query_.reset();
  reserialize();
}

void Url::reserialize() {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+x:/.//p" from reading back as a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

// ---- form-urlencoded ------------------------------------------------------------

std::string form_urlencode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_encoded(out, b);
    }
  }
  return out;
}

std::string form_urlencode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode_component(name);
    out += '=';
    out += form_urlencode_component(value);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Pairs form_urldecode(std::string_view query) {
  Pairs pairs;
  for (auto piece : split(query, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    for (char& c : name) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    pairs.emplace_back(utf8_repair(percent_decode(name)), utf8_repair(percent_decode(value)));
  }
  return pairs;
}

}  // namespace zv::url
