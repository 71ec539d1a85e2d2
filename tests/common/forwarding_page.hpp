// What a browser opened on one of the opener's forwarding pages goes on to:
// the page's meta-refresh address, entities undone. Empty when the file is
// gone or names no address.
#pragma once

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace zv::test {

inline std::string forwarded_address(const std::string& page_path) {
  std::ifstream in(page_path, std::ios::binary);
  const std::string html{std::istreambuf_iterator<char>(in), {}};
  std::smatch m;
  static const std::regex refresh(R"re(<meta http-equiv="refresh" content="\d+;url=([^"]*)")re");
  if (!std::regex_search(html, m, refresh)) return {};
  std::string out, text = m[1];
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (auto [entity, c] : {std::pair{"&amp;", '&'},
                             {"&lt;", '<'},
                             {"&gt;", '>'},
                             {"&quot;", '"'},
                             {"&#39;", '\''}}) {
      if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
        out += c;
        i += std::char_traits<char>::length(entity) - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

}  // namespace zv::test
