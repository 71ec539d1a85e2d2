// What the parts of the URL reader share: url.cpp (the parser and Url),
// url_host.cpp (hosts) and url_encoding.cpp (percent-encoding and the form
// encoding). Not for callers: they use base/url.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"

namespace zv::url::parts {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

inline bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Percent-encode sets, as predicates over one byte. Bytes above 0x7E are in
// every set, so UTF-8 sequences come out byte by byte.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends `text`, every byte of `set` percent-encoded.
void encode_into(std::string& out, std::string_view text, Set set);

// Replaces invalid UTF-8 by U+FFFD (what decoding "without BOM or fail" does
// for the form parser).
std::string utf8_repair(std::string_view in);

// The pieces between the separators, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep);

struct Host {
  HostKind kind;
  std::string text;
};

// A host as the parser meets it: IPv6 in brackets, an opaque host (not
// special: percent-encoded, no IDNA), or a domain (percent-decoded, IDNA
// to ASCII) that may turn out to be IPv4. Errors: "invalid IPv6 address",
// "invalid IPv4 address", "invalid domain character", "invalid international
// domain name", "empty host".
Result<Host> parse_host(std::string_view input, bool opaque);

}  // namespace zv::url::parts
