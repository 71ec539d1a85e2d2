// The cleaning of a downloaded VPN profile before it goes to the root
// service. The profile is parsed as the engine reads it (an optional leading
// "--" before the directive, words split at blanks and tabs, "double" and
// 'single' quoted words, backslash escapes, "#" and ";" comments, inline
// <tag>…</tag> blocks), every directive is judged against an allow list, and
// the text the service gets is written anew from what was judged: one
// directive per line, each word quoted the way the engine reads it back,
// comments not passed on. A kept line already written that way comes out as
// it went in.
//
// Allowed: what a client profile needs to reach its server and carry its
// traffic (client, remote, proto, port, dev, nobind, connect-retry, proxies,
// the TLS and data-channel crypto settings, routes, DNS options, keep-alive,
// MTU, compression, verb, mute; see kAllowed in the source). The directives
// naming a key, certificate or credentials file stay only with their content
// inline: "[inline]" in place of the file stays only where the engine then
// reads the profile's block (a later <tag> block of the same name; for
// http-proxy an <http-proxy-user-pass> block of the same scope), since to the
// engine the word itself names a file. `proto` and a `remote`'s protocol take
// only udp, udp4, udp6, tcp, tcp4, tcp6 and tcp-client (no server protocol);
// `verb` takes a plain number, one above 4 written as "verb 4" with the
// warning "[ccd] Lowered verb {n} to 4 in the VPN profile" (from 7 on the
// engine logs the data channel's keys). Inline blocks: only those key, certificate and credential
// tags, their content checked (PEM objects of the right kind, a hex static key, base64), and
// <connection>, whose lines are judged by the same rules.
//
// Dropped: the six directives the service sets itself (resolv-retry,
// persist-key, persist-tun, cryptoapicert, ignore-unknown-option, setenv
// opt; matched as prefixes, no warning) and every other directive off the
// allow list, each with a warning naming it.
//
// Refused as a whole: a line longer than the engine reads at once, a control
// byte, a line the engine cannot read, a block that is not allowed, not
// closed or not holding what its tag needs.
//
// This is the client's share only: the service applies its own policy to
// whatever it receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorlix::vpn {

// The longest line the engine reads whole: 255 bytes with the line feed.
inline constexpr std::size_t kProfileLineLimit = 254;

// The words of one profile line as the engine reads them; empty for a blank
// or comment line, none for a line it refuses (an unclosed quote, a
// backslash before anything but a backslash, a quote or a blank).
std::optional<std::vector<std::string>> profile_words(std::string_view line);

// Why a directive line goes: the name the warning gives (the service's own
// prefixes included), or none when it stays. `words` as profile_words gives
// them. Judged alone: "[inline]" passes here (whether its block is there is
// the profile's matter); a `verb` above 4 counts as going, since it never
// reaches the engine as it stands.
std::optional<std::string_view> dropped_directive(const std::vector<std::string>& words);

// Whether an inline <tag> block is allowed.
bool allowed_block(std::string_view tag);

// The profile written anew from its allowed directives; LF line ends, no
// final LF. The error names why the whole profile is refused.
zv::Result<std::string> sanitize_openvpn_config(std::string_view profile);

}  // namespace vorlix::vpn
