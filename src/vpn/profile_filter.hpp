// The cleaning of a downloaded VPN profile before it goes to the root
// service. Lines are read as the profile syntax reads them: an optional
// leading "--" before the directive, words split at any run of white space,
// "double" and 'single' quoted words, backslash escapes, "#" and ";"
// comments, inline <tag>…</tag> blocks.
//
// Dropped: the six directives the service sets itself (resolv-retry,
// persist-key, persist-tun, cryptoapicert, ignore-unknown-option, setenv
// opt; matched as prefixes), and every directive that runs a program, loads
// code, opens the management port or names a local file to read or write
// (each such drop logs one warning naming the directive). Inline blocks
// stay whole, except a block of a dropped directive, which goes whole, and
// a <connection> block, whose lines are cleaned like the others.
//
// This is the client's share only: the service applies its own policy to
// whatever it receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::vpn {

// The words of one profile line; empty for a blank or comment line.
std::vector<std::string> profile_words(std::string_view line);

// Why a directive line goes: the directive's name for the log, or none when
// it stays. `words` as profile_words gives them.
std::optional<std::string_view> dropped_directive(const std::vector<std::string>& words);

// Drops the directives above; LF line ends, no final LF.
std::string sanitize_openvpn_config(std::string_view profile);

}  // namespace vorlix::vpn
