/*
 * Reads a version text into a SemVer, writes it back and orders two of them. parse_semver takes
 * the text apart from the right: build metadata, then pre-release, and what is left must be three
 * numbers. Its checks are what compare_pre builds on, since they rule out empty identifiers and
 * leading zeros. For the same reason to_string gives back the very text that was parsed.
 */
#include "base/semver.hpp"

#include <charconv>

namespace zv {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; numeric pre-release identifiers take no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // "0" passes but "01" does not. For an unsigned type from_chars takes no sign, and a value above
  // 2^64 - 1 comes back as an error; the end check turns down a tail, as in "1x".
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Pre-release identifiers: numeric ones by value and before alphanumeric
// ones, the others in ASCII order; a shorter list that is a prefix sorts first.
int compare_pre(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    const std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // An empty rest stands for a list that is used up, which works only because no valid
    // identifier is empty.
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return id;
  };
  auto numeric = [](std::string_view id) {
    for (char c : id)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // "rc.9" against "rc.10": "rc" ties, then one digit against two gives -1.
  while (!a.empty() && !b.empty()) {
    const std::string_view x = next(a), y = next(b);
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // No leading zeros, so the longer number is the larger one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (const int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

}  // namespace

// Can return 0 for versions that operator== tells apart, such as 1.0.0+a and 1.0.0+b.
int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Must come before compare_pre, which would sort the empty list first and so put a release below
  // its pre-releases.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  return compare_pre(a.pre, b.pre);
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The "+" is looked for before the "-" because build metadata may hold hyphens: 1.0.0+a-b has no
  // pre-release.
  if (auto plus = core.find('+'); plus != core.npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return err("invalid build metadata in version: " + std::string(text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != core.npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true))
      return err("invalid pre-release in version: " + std::string(text));
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == core.npos) || !parse_number(num, *parts[i])) {
      return err("invalid version: " + std::string(text));
    }
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

}  // namespace zv
