// Percent-encoding: the encode sets the parser writes components with, the
// decoding of %XX escapes, and application/x-www-form-urlencoded pairs (the
// query of a URL, the body of a form request).
#include "base/detail/url_parts.hpp"
#include "base/url.hpp"

namespace zv::url {
namespace parts {
namespace {

// The sets nest: Userinfo contains Path, which contains Query, as does SpecialQuery; Fragment is
// separate and encodes a backtick but leaves '#'. Control bytes, DEL and non-ASCII bytes belong to
// all of them. '%' is in none, so an escape already present in the input passes through and is not
// encoded twice.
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

}  // namespace

// Works byte by byte and appends to out, so a multi-byte UTF-8 character becomes one escape per
// byte: C3 A9 gives "%C3%A9".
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

// Copies well-formed UTF-8 unchanged and puts one U+FFFD in place of each broken sequence, so the
// result is valid UTF-8 for any input bytes.
std::string utf8_repair(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    // Smallest code point that needs this length; a smaller result is an overlong form, such as C0
    // AF for '/', and is rejected below.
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
    // A length of 0 marks a byte that cannot start a sequence; the second test keeps the loop
    // below from reading past a truncated end.
    bool ok = len != 0 && i + len <= in.size();
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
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
      // Stops at the first byte that is not a continuation, so valid text after a broken sequence
      // survives: E2 82 'A' becomes U+FFFD followed by 'A'.
      while (len > 1 && i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

// Keeps empty pieces and returns at least one, so back() on the result is valid even for empty
// input; "a." gives "a" and "". The views point into s and must not outlive its text.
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

}  // namespace parts

using parts::append_encoded;
using parts::hex_value;
using parts::is_alpha;
using parts::is_digit;
using parts::is_hex;
using parts::split;
using parts::utf8_repair;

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
    // Testing out is enough to spot the first pair, since even an empty name and value leave a '='
    // behind.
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
    // Both digits must lie inside the text, so a trailing "%" or "%4" is copied literally.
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
    // Only the first '=' separates, so "a=b=c" has the value "b=c"; a piece without one is a name
    // with an empty value.
    auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' must be replaced before the escapes are decoded, otherwise a literal plus sent as %2B
    // would turn into a space too.
    for (char& c : name) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    // UTF-8 is repaired last because decoding the escapes can itself produce invalid bytes.
    pairs.emplace_back(utf8_repair(percent_decode(name)), utf8_repair(percent_decode(value)));
  }
  return pairs;
}

}  // namespace zv::url
