/*
 * Appends JSON text straight to the caller's string. append_object_line merges two key-sorted
 * sequences, the span and the object's map, in one forward pass. Its keys and text values go
 * through append_string, which escapes well-formed UTF-8 byte by byte; other field values go
 * through dump.
 */
#include "base/json_line.hpp"

#include "base/text.hpp"

namespace zv::json_line {

namespace {

using json = nlohmann::json;

// Without the replace handler, dump would throw on ill-formed UTF-8.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void append_value(std::string& out, const json& v) {
  if (v.is_string()) {
    append_string(out, v.get_ref<const std::string&>());
  } else {
    out += dump(v);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // The replacement of ill-formed UTF-8 is the library's to make.
  if (!text::is_utf8(s)) {
    out += dump(json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up do not count as below 0x20 where char is signed.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_object_line(std::string& out, std::span<const Member> generated, const json& fields) {
  out += '{';
  bool first = true;
  const auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    append_string(out, k);
    out += ':';
  };
  const auto emit = [&](const Member& m) {
    key(m.key);
    if (m.raw) {
      // Copied unescaped, so a line feed in it would split the output line.
      out += m.value;
    } else {
      append_string(out, m.value);
    }
  };
  // With generated a, c and fields b, c, the output is a, b, then c from fields. A generated key
  // out of order could miss its field and be written twice.
  std::size_t next = 0;
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.get_ref<const json::object_t&>()) {
      while (next < generated.size() && generated[next].key < k) emit(generated[next++]);
      // A field replaces the generated member of its name.
      if (next < generated.size() && generated[next].key == k) ++next;
      key(k);
      append_value(out, v);
    }
  }
  while (next < generated.size()) emit(generated[next++]);
  out += "}\n";
}

}  // namespace zv::json_line
