// Text bodies in a charset the peer names: whatever the label says, what
// comes back is well-formed UTF-8.
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/text.hpp"

namespace {

bool well_formed(const std::string& text) { return zv::text::utf8_lossy(text) == text; }

TEST(DecodeText, HostileCharsetLabelsLetNoIllFormedUtf8Through) {
  // A five-byte lead and its continuations, an overlong slash, a surrogate.
  const std::string hostile =
      "a\xF8\x88\x80\x80\x80"
      "b\xC0\xAF"
      "c\xED\xA0\x80";
  struct Case {
    std::string content_type, text;
  };
  const std::string r = "\uFFFD";
  const std::string replaced = "a" + r + r + r + r + r + "b" + r + r + "c" + r + r + r;
  const Case cases[] = {
      {"text/plain; charset=UTF-8//IGNORE", replaced},
      {"text/plain; charset=utf-8//TRANSLIT", replaced},
      {"text/plain; charset=\"UTF-8 //IGNORE\"", replaced},
      {"text/plain; charset=../../etc/x", replaced},
      {"text/plain; charset=" + std::string(200, 'a'), replaced},
      {"text/plain; charset=utf-8", replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const std::string out = zv::http::decode_text(hostile, c.content_type);
    EXPECT_EQ(out, c.text);
    EXPECT_TRUE(well_formed(out));
  }
  // A plain label still reaches the converter.
  EXPECT_EQ(zv::http::decode_text("\xC1\xC2", "text/plain; charset=KOI8-R"), "аб");
  EXPECT_EQ(zv::http::decode_text("\xE4", "text/plain; charset=ISO_8859-15:1998"), "ä");
}

}  // namespace
