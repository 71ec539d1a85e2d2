// One JSON object a line, as the service pipe carries it, read and written
// without building a JSON value where the line is in its common form. The
// client and the fake service share it, so both ends read and write alike.
//
// Reading: scan_flat_object takes a flat object whose keys and texts are
// printable ASCII without escapes and whose values are such texts, true,
// false, null or integers (no fraction, no exponent), with JSON white space
// around its tokens. It hands each member to a visitor in text order and says
// false for any other line (or when the visitor refuses a member by saying
// false); the caller
// then reads the line with the JSON parser, which is the judge: a line the
// scanner takes is a valid JSON object with the same members.
//
//   struct Visitor {
//     bool key(std::string_view k);
//     bool string(std::string_view v);
//     bool boolean(bool v);
//     bool null();
//     bool integer(std::string_view digits);  // with its '-'
//   };
//
// Writing: append_object_line writes what nlohmann's compact dump (UTF-8
// kept, ill-formed UTF-8 replaced) writes for an object made of `generated`
// and the members of `fields` laid over them, then a line feed, without
// building that object: keys in byte order, a field replacing a generated
// member of its name.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace zv::json_line {

// A member that the writer adds: a text, or raw JSON (`raw`) as it stands.
struct Member {
  std::string_view key;
  std::string_view value;
  bool raw = false;
};

// `generated` in byte order of their keys; `fields` counts when an object.
void append_object_line(std::string& out, std::span<const Member> generated,
                        const nlohmann::json& fields);

// A JSON string as the compact dump writes it.
void append_string(std::string& out, std::string_view text);

template <class Visitor>
bool scan_flat_object(std::string_view s, Visitor& visitor) {
  std::size_t i = 0;
  const auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  const auto plain_string = [&](std::string_view& text) {
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t from = ++i;
    while (i < s.size() && s[i] != '"') {
      const char ch = s[i];
      if (ch < 0x20 || ch > 0x7e || ch == '\\') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    text = s.substr(from, i - from);
    ++i;
    return true;
  };
  space();
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  space();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view text;
      if (!plain_string(text)) return false;
      if (!visitor.key(text)) return false;
      space();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      space();
      if (i >= s.size()) return false;
      const std::string_view rest = s.substr(i);
      if (s[i] == '"') {
        if (!plain_string(text)) return false;
        if (!visitor.string(text)) return false;
      } else if (rest.starts_with("true")) {
        i += 4;
        if (!visitor.boolean(true)) return false;
      } else if (rest.starts_with("false")) {
        i += 5;
        if (!visitor.boolean(false)) return false;
      } else if (rest.starts_with("null")) {
        i += 4;
        if (!visitor.null()) return false;
      } else {
        const std::size_t from = i;
        if (s[i] == '-') ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        if (s[i] == '0') {
          ++i;
        } else {
          while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
        if (!visitor.integer(s.substr(from, i - from))) return false;
      }
      space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        space();
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  space();
  return i == s.size();
}

}  // namespace zv::json_line
