/*
 * Checks that the two encodings round-trip and that their decoders are strict. A table of byte and
 * text pairs runs through encode and back through decode, then a list of malformed strings must
 * each decode to nothing.
 */
#include "base/base64url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64url, EncodesWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62, so this row covers both
  // characters in which the URL alphabet differs from the standard one. The last row needs an
  // explicit length, since a plain literal would end at its first NUL.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff\xfe", "-__-"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::base64url_encode(c.bytes), c.text);
    auto back = zv::base64url_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64url, RejectsAnythingButTheCanonicalForm) {
  // "Zh" and "Zm9" differ from "Zg" and "Zm8" only in their unused trailing bits.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9v!", "Zh", "Zm9", "+/8A", "Zm 9v", "ab\ncd"}) {
    EXPECT_FALSE(zv::base64url_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, EncodesWithPaddingAndReadsOnlyThatForm) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::base64_encode(c.bytes), c.text);
    auto back = zv::base64_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Padding must be complete, stand only at the end and occur once: "Zg==Zg==" is two valid texts
  // joined, and still refused.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "-__-", "Zm 9v", "=Zg="}) {
    EXPECT_FALSE(zv::base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
