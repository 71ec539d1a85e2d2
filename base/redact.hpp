// Redaction for log texts: personal data and one-time values never reach a
// log line in the clear.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// "anna.berg@example.com" -> "a***@example.com": the first character (one
// UTF-8 code point, never part of one), "***@", then everything after the
// first '@', further '@' included. Nothing before the '@' gives "***@domain";
// a text without '@' (empty included) gives "***", so that nothing of a
// mistyped address reaches the log. Neither trimmed nor lowered.
std::string mask_email(std::string_view email);

// A URL for the log: the text up to its query ('?'), which may carry codes,
// states, hints or session values. A text without '?' stays as it is.
std::string url_without_query(std::string_view url);

}  // namespace zv
