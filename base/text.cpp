/*
 * Checks, repairs, trims, escapes and shortens text held as UTF-8 bytes. utf8_step is the shared
 * base: is_utf8, utf8_lossy and escape_controls walk the input with it and differ only in what
 * they do when a sequence falls short. They deal with ASCII bytes themselves first, because
 * utf8_step reports need 0 for those just as it does for a byte that cannot start a sequence.
 * Trimming decodes without checking and so depends on valid input.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace zv::text {

Utf8Step utf8_step(std::string_view in, std::size_t at) {
  // The caller must pass at < in.size(), as the lead byte is read without a check.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  const unsigned char c = byte(at);
  Utf8Step step;
  // The range for the first continuation byte. Narrowing it after E0 and F0 shuts out overlong
  // forms, just as starting the two-byte leads at C2 does.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    step.need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    step.need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    step.need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return step;
  }
  // The step expression puts lo and hi back to 80..BF, so the narrowed range holds for the first
  // continuation byte only. For E2 82 at the end of the input this gives need 2, got 1; for ED A0
  // 80 it gives need 2, got 0.
  for (std::size_t j = at + 1; step.got < step.need && j < in.size(); ++j, lo = 0x80, hi = 0xBF) {
    if (byte(j) < lo || byte(j) > hi) break;
    ++step.got;
  }
  return step;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Code point starting at s[i] of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The shift leaves the payload bits of the lead byte: 1F, 0F or 07 for lengths 2, 3 and 4. C2 A0
  // gives 2, then 2 * 64 + 0x20 = U+00A0.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, len};
}

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do. Text that is all
// white space gives an empty view, as begin reaches the end and the second loop never runs.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, since a character can only
    // be decoded from its start.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_utf8(std::string_view in) {
  for (std::size_t i = 0; i < in.size();) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(in, i);
    if (step.need == 0 || step.got != step.need) return false;
    i += 1 + step.need;
  }
  return true;
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out += in[i++];
      continue;
    }
    const Utf8Step step = utf8_step(in, i);
    // Covers the lead byte and the continuation bytes that fitted, but not the one that failed,
    // which is looked at afresh. E2 82 41 thus becomes one U+FFFD and then "A".
    const std::size_t len = 1 + step.got;
    if (step.need != 0 && step.got == step.need) {
      out.append(in.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // A continue here goes on with the next byte of the loop; only the default case reaches the
    // tests below the switch.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && k + 1 < text.size() &&
               static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++k]));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t plain = 0;
  while (plain < text.size() && byte(plain) >= 0x20 && byte(plain) < 0x7F) ++plain;
  if (plain == text.size()) return std::string(text);
  std::string out(text.substr(0, plain));
  for (std::size_t k = plain; k < text.size();) {
    const unsigned char c = byte(k);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++k;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += fmt::format("\\u{{{:x}}}", c);
      }
      ++k;
      continue;
    }
    const Utf8Step step = utf8_step(text, k);
    if (step.need == 0 || step.got != step.need) {
      // Writes out the lead byte and the continuation bytes that fitted, so E2 82 cut short
      // becomes \xe2\x82.
      for (std::size_t j = 0; j < 1 + step.got; ++j) out += fmt::format("\\x{:02x}", byte(k + j));
      k += 1 + step.got;
      continue;
    }
    const std::size_t len = 1 + step.need;
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (byte(k + j) & 0x3F);
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(k, len));
    }
    k += len;
  }
  return out;
}

std::string cut_at(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] exists because the size is above the limit. With "aé" (61 C3 A9) and limit 2, byte 2
  // is a continuation byte, so the cut moves to 1 and gives "a…". The mark comes on top of the
  // limit.
  std::size_t end = limit;
  // Back to the first byte of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "…";
  return text;
}

std::string os_error_text(int code) {
  char buf[256];
  // The GNU variant returns the message, which may not be in buf.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again, while
  // "&lt;" in the input becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zv::text
