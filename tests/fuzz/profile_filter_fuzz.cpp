// The VPN profile filter: tokenising lines and cleaning a whole profile.
#include <string>
#include <vector>

#include "src/vpn/profile_filter.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

// The lines as the filter reads them: ended by LF, a CR before it dropped,
// no last line when the text ends with LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zv::fuzz::text_of(data, size);
  const std::string out = vorlix::vpn::sanitize_openvpn_config(text);
  ZV_FUZZ_CHECK(out.size() <= text.size());
  // What comes out is the input's own lines, in their order, none changed.
  const auto in_lines = lines_of(text);
  std::size_t at = 0;
  std::string_view rest = out;
  bool more = !out.empty();
  while (more) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    more = lf != std::string_view::npos;
    rest = more ? rest.substr(lf + 1) : std::string_view{};
    while (at < in_lines.size() && in_lines[at] != line) ++at;
    ZV_FUZZ_CHECK(at < in_lines.size());
    ++at;
  }
  for (const auto line : in_lines) {
    // Words are made of the line's own bytes: never more of them.
    std::size_t bytes = 0;
    for (const auto& w : vorlix::vpn::profile_words(line)) bytes += w.size();
    ZV_FUZZ_CHECK(bytes <= line.size());
  }
  return 0;
}
