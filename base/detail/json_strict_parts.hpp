// What the parts of the strict JSON reader share: json_strict.cpp (the text
// into the Node tree), json_strict_syntax.cpp (wording a syntax fault) and
// json_strict_read.cpp (typed reading). Not for callers: they use
// base/json_strict.hpp.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_strict.hpp"

namespace zv::json::parts {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of one hexadecimal digit, or -1.
inline int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// The first syntax fault of a text that the parser refused: the index to
// report it at (for Document::at) and its message; none when the scanner
// finds none.
std::optional<std::pair<std::size_t, std::string>> first_syntax_fault(std::string_view text,
                                                                      std::size_t max_depth);

inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";

// Where reading the first lone surrogate escape of the value fails, in text
// order; Node::npos when it holds none.
std::size_t first_lone_surrogate(const Node& n);

// The value the tree holds, as nlohmann::json.
nlohmann::json to_json(const Node& n);

}  // namespace zv::json::parts
