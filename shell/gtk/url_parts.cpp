/*
 * Takes URLs apart by hand and builds from the pieces either a lowercased origin or a path. Both
 * go through split first and give an empty string when it refuses the URL.
 */
#include <algorithm>
#include <cctype>

#include "shell/gtk/gtk_backend.hpp"

namespace zv::shell::gtk {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits "scheme://authority/rest" into its authority and the rest;
// false when the URL has no authority.
bool split(std::string_view url, std::string_view& scheme, std::string_view& authority,
           std::string_view& rest) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  if (url.substr(colon + 1, 2) != "//") return false;
  const auto start = colon + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  authority = url.substr(start, end - start);
  rest = url.substr(end);
  return true;
}

}  // namespace

std::string origin_of(std::string_view url) {
  std::string_view scheme, authority, rest;
  if (!split(url, scheme, authority, rest) || authority.empty()) return {};
  // Credentials in the authority make it no origin of ours to trust.
  if (authority.find('@') != std::string_view::npos) return {};
  return lower(scheme) + "://" + lower(authority);
}

std::string path_of(std::string_view url) {
  std::string_view scheme, authority, rest;
  if (!split(url, scheme, authority, rest)) return {};
  const auto end = rest.find_first_of("?#");
  // Without a query or fragment, end is npos and substr takes the whole rest.
  return std::string(rest.substr(0, end));
}

}  // namespace zv::shell::gtk
