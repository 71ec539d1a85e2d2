#include "base/redact.hpp"

namespace zv {

std::string mask_email(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos) return "***";
  std::string out;
  if (at > 0) {
    // One code point: the lead byte and its continuation bytes.
    std::size_t len = 1;
    while (len < at && (static_cast<unsigned char>(email[len]) & 0xC0) == 0x80) ++len;
    out.append(email.substr(0, len));
  }
  out += "***@";
  out.append(email.substr(at + 1));
  return out;
}

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

}  // namespace zv
