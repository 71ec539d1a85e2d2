#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::text {

// One step of UTF-8 validation at `at`: `need` continuation bytes the lead
// byte asks for (0 when it cannot start a sequence), `got` how many of them
// follow in range. The sequence is well formed when need != 0 && got == need.
struct Utf8Step {
  std::size_t need = 0;
  std::size_t got = 0;
};
Utf8Step utf8_step(std::string_view in, std::size_t at);

// Whether `in` is well-formed UTF-8.
bool is_utf8(std::string_view in);

// Well-formed UTF-8 passes through; each maximal ill-formed subpart becomes
// one U+FFFD.
std::string utf8_lossy(std::string_view in);

// Trims Unicode White_Space from both ends of valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// Debug form of a text: "…" with \" \\ \n \r \t \0 and \u{..} for the other
// C0 controls, DEL and the C1 controls (U+0080..U+009F), so that no control
// character of either set reaches a log line raw.
std::string debug_quote(std::string_view text);

// A text for one line of a log: \n \r \t, and \u{..} for the other C0
// controls, DEL, the C1 controls and U+2028/U+2029, so that no text can end
// the line it stands in or start a forged one; a byte that is no part of
// well-formed UTF-8 becomes \x.. (two hex digits). Everything else stays.
std::string escape_controls(std::string_view text);

// The system's message for an errno value: "{message} (os error N)".
std::string os_error_text(int code);

// The text with & < > " ' written as HTML character references, for a
// page of our own that shows it.
std::string html_escape(std::string_view text);

// At most `limit` bytes of `text`, cut before the character that would be
// split and then marked with "…".
std::string cut_at(std::string text, std::size_t limit);

}  // namespace zv::text
