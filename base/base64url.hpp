// Base64url (RFC 4648 §5) without padding, the form every JOSE and PKCE value
// takes here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

std::string base64url_encode(std::string_view bytes);

// Strict: only the URL-safe alphabet, no "=" padding, no length that leaves a
// lone character, and the unused bits of the last character must be zero.
std::optional<std::string> base64url_decode(std::string_view text);

// Standard base64 (RFC 4648 §4) with its "=" padding, read as strictly: a
// length that is a multiple of four, padding only at the end, zero unused bits.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace zv
