#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Redact, MasksAddressesAndCutsQueries) {
  const std::pair<std::string, std::string> emails[] = {
      {"anna@example.com", "a***@example.com"},
      {"@example.com", "***@example.com"},
      // The first "@" splits; nothing of a text without one is shown.
      {"a@b@example.com", "a***@b@example.com"},
      {"no-address", "***"},
      {"", "***"},
      {"\xC3\x9Cnal@corp.test", "\xC3\x9C***@corp.test"},
  };
  for (const auto& [in, out] : emails) EXPECT_EQ(zv::mask_email(in), out) << in;
  EXPECT_EQ(zv::url_without_query("https://a/b?c=d#e"), "https://a/b");
  EXPECT_EQ(zv::url_without_query("https://a/b#e"), "https://a/b#e");
}

}  // namespace
