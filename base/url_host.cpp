// Hosts: IPv4 in its decimal, octal and hex forms, IPv6 with compression and
// an embedded IPv4 tail, opaque hosts of non-special schemes, and domains
// through IDNA (libidn2, UTS #46 non-transitional, no STD3 rules) with the
// forbidden domain characters checked after mapping.
#include <idn2.h>

#include <array>

#include "base/detail/url_parts.hpp"

namespace zv::url::parts {
namespace {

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

// Adds the remaining control characters, DEL and '%' to the host set. Domains are percent-decoded
// before this check, so a '%' still there comes from input such as "%2541", which decodes to "%41"
// and is refused.
bool forbidden_domain_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. Values saturate above 2^32 so
// that an oversized part still fails the range checks.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, but a bare "0x" is: the prefix is removed, no digits remain and
  // the value is 0.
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
    // Once clamped, another digit multiplies the value past the clamp again, so it stays at 2^33
    // and the 64-bit product cannot overflow however long the part is.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Decides whether a domain must be read as IPv4, by its last label alone; one trailing dot is
// ignored.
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
    // All-digit labels count even when ipv4_number refuses them: "09" is bad octal, yet it must
    // lead to an IPv4 error in parse_host and not pass as a domain.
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
  // With n parts the last covers 5 - n bytes: 256 is the limit for four parts, 2^24 for two and
  // 2^32 for one.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Takes the text without brackets and returns it with them. It fills eight 16-bit pieces from the
// left, moves those after "::" to the right end, then writes the shortest form.
Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reads past the end yield NUL, which is neither a hex digit nor a separator, so the lookahead
  // needs no bounds checks of its own.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto fail = [] { return err("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    // The slot skipped here stays zero, so "::" stands for at least one piece; compress is the
    // index of the first piece after it.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (in[p] == ':') {
      // A second "::" would leave the lengths of both gaps undetermined.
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
      // The digits just read as hex were the first decimal number of an IPv4 tail, so go back and
      // read them again as decimal.
      p -= length;
      // The tail fills two pieces, so it can start at piece 6 at the latest.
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
            // A leading zero is refused here, unlike in parse_ipv4, where it means octal.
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
      // A single colon at the end promises a piece that never comes; for "1::" the second colon is
      // still ahead, so that passes.
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Swaps the pieces after the gap with the zeros at the end, last one first. For "::1",
    // compress is 1 and piece is 2, so one swap moves the 1 from slot 1 to slot 7.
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
    // The strict comparison keeps the first of equally long runs, and starting from 1 leaves a
    // lone zero written as "0".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written its own ':', so one more completes
      // the "::".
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

// Lower-cases plain ASCII names directly; names with non-ASCII text or an "xn--" label go through
// libidn2. Both paths then meet the same emptiness and character checks.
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
    // On success the library allocates the result, so it is copied into ascii before idn2_free
    // releases it.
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
  // Checked only now because mapping can create forbidden characters, such as '/' from its
  // fullwidth form.
  for (char c : ascii) {
    if (forbidden_domain_char(c)) return err("invalid domain character");
  }
  return ascii;
}
}  // namespace

// Brackets are handled before the opaque case, so IPv6 works for both kinds of scheme.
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
    // The C0 set leaves '%' alone, so escapes in an opaque host stay as written.
    encode_into(out, input, Set::C0);
    return Host{HostKind::Opaque, std::move(out)};
  }
  auto ascii = domain_to_ascii(utf8_repair(percent_decode(input)));
  if (!ascii) return std::move(ascii).take_error();
  // Tested after decoding and mapping, so disguised numbers are found too: "%3127.1" becomes
  // "127.1" and then 127.0.0.1. A failure is final: "foo.1" is an error and not a domain.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::move(v4).take_error();
    return Host{HostKind::Ipv4, std::move(*v4)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

}  // namespace zv::url::parts
