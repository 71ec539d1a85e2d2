// The sign-in listener's request head: where it ends and its request line.
#include <string>

#include "src/auth/pkce.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

bool is_visible(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = zv::fuzz::text_of(data, size);
  const auto end = vorlix::auth::request_head_end(in);
  if (end) {
    // The head ends on its empty line, inside the input.
    ZV_FUZZ_CHECK(*end >= 2 && *end <= in.size() && in[*end - 1] == '\n');
    // Bytes after the head (a body) do not move its end.
    ZV_FUZZ_CHECK(vorlix::auth::request_head_end(std::string(in.substr(0, *end)) + "tail\n\n") ==
                  end);
  }
  const std::string_view head = end ? in.substr(0, *end) : in;
  const auto parsed = vorlix::auth::parse_request_head(head);
  if (!parsed) return 0;
  ZV_FUZZ_CHECK(!parsed->method.empty() && is_visible(parsed->method));
  ZV_FUZZ_CHECK(!parsed->target.empty() && is_visible(parsed->target));
  ZV_FUZZ_CHECK(in.starts_with(parsed->method + " " + parsed->target + " HTTP/1."));
  // The request line alone reads the same.
  const std::string line = parsed->method + " " + parsed->target + " HTTP/1.1\r\n\r\n";
  const auto again = vorlix::auth::parse_request_head(line);
  ZV_FUZZ_CHECK(again && again->method == parsed->method && again->target == parsed->target);
  return 0;
}
