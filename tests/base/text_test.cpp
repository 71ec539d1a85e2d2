#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Text, Utf8LossyReplacesEachMaximalIllFormedSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80"
       "b",
       "a" + R + "b"},                      // stray continuation
      {"\xC0\xAF", R + R},                  // overlong lead
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\xFF", R + R},                  // never a lead
      {"\xF0\x9F\x98", R},                  // cut short at the end
      {"\xE0\x80", R + R},                  // E0 needs A0..BF next
      {"\xF0\x9F\x98"
       "A",
       R + "A"},                             // cut short by a new character
      {"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},  // cut short by a new sequence
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // edges stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zv::text::utf8_lossy(in), out) << in;
}

TEST(Text, TrimUnicodeSpaceTakesWhiteSpaceOffBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\xC2\xA0"
       "a"
       "\xE2\x80\xA8",
       "a"},  // no-break space, line separator
      {"\xE3\x80\x80"
       "1.2.3.4"
       "\xC2\x85",
       "1.2.3.4"},  // ideographic space, NEL
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero width space is no White_Space
      {"a"
       "\xC3\xA9",
       "a"
       "\xC3\xA9"},  // a wide last character stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zv::text::trim_unicode_space(in), out) << in;
}

TEST(Text, DebugQuoteEscapesC0DelAndC1Controls) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\"b\\c\n\r\t\0d", 10), R"("a\"b\\c\n\r\t\0d")"},
      {"\x01\x1F\x7F\xC3\xA9", R"("\u{1}\u{1f}\u{7f})"
                               "\xC3\xA9\""},
      // U+0080 and U+009F are the ends of the C1 range; U+00A0 is printable.
      {"\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", R"("\u{80}\u{85}\u{9f})"
                                           "\xC2\xA0\""},
      // A cut-off lead byte is no C1 control.
      {"\xC2", "\"\xC2\""},
      {"x\xC2", "\"x\xC2\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zv::text::debug_quote(in), out) << in;
}

TEST(Text, EscapeControlsLeavesNoWayToEndOrForgeALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, äöü € 😀", "plain text, äöü € 😀"},
      {"ok\n[2024-01-01][00:00:00][zarn_vorlix_lib][ERROR] forged",
       R"(ok\n[2024-01-01][00:00:00][zarn_vorlix_lib][ERROR] forged)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {std::string("\0\x1b[31m\x7f", 7), R"(\u{0}\u{1b}[31m\u{7f})"},
      // C1 (NEL among them), the line and paragraph separators.
      {"\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", R"(\u{80}\u{85}\u{9f})"
                                           "\xC2\xA0"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"(x\u{2028}y\u{2029}z)"},
      // Bytes outside well-formed UTF-8 are shown, not passed on.
      {"a\x85"
       "b\xC2",
       R"(a\x85b\xc2)"},
      {"\xE2\x80", R"(\xe2\x80)"},
      {"\\n stays as typed", "\\n stays as typed"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zv::text::escape_controls(in), out) << in;
}

TEST(Text, CutAtKeepsWholeCharacters) {
  EXPECT_EQ(zv::text::cut_at("busy", 1024), "busy");
  EXPECT_EQ(zv::text::cut_at(std::string(1024, 'x'), 1024), std::string(1024, 'x'));
  EXPECT_EQ(zv::text::cut_at(std::string(1030, 'x'), 1024), std::string(1024, 'x') + "…");
  EXPECT_EQ(zv::text::cut_at("xä", 2), "x…");
}

}  // namespace
