// Semantic versions (major.minor.patch[-pre][+build]), read strictly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zv {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the "-", empty when none
  std::string build;  // build metadata without the "+", empty when none

  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence order: negative when a < b, 0 when equal, positive when a > b.
// Build metadata takes no part; a pre-release sorts before its release.
int compare(const SemVer& a, const SemVer& b);

}  // namespace zv
