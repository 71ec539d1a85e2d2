// The common request and reply lines without building the JSON value: a
// request's "cmd" and "id" read straight from its text, a reply written the
// way the JSON library would write it, and the request's id set into raw
// chunks. Anything out of the common form goes through the JSON library.
#include "tools/fake-service/detail/fake_service_parts.hpp"

namespace zv::fake::parts {

std::string id_text(const json& request) {
  auto it = request.find("id");
  if (it == request.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

namespace {

// Text that stands in a JSON string as it is: printable ASCII without quote
// or backslash.
bool plain_text(std::string_view s) {
  for (char ch : s) {
    if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
  }
  return true;
}

}  // namespace

// The "cmd" and "id" of a request in its common form, without building the
// JSON value: an object whose members are plain strings, true, false, null
// or integers, with "cmd" and "id" strings if present. False for anything
// else, which goes through the full parser.
bool scan_plain(std::string_view s, PlainRequest& out) {
  std::size_t i = 0;
  const auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  const auto string = [&](std::string_view& text) {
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
      std::string_view key, text;
      if (!string(key)) return false;
      space();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      space();
      const bool named = key == "cmd" || key == "id";
      if (i < s.size() && s[i] == '"') {
        if (!string(text)) return false;
        if (key == "cmd") out.cmd = text;
        if (key == "id") out.id = text;
      } else if (named) {
        return false;
      } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
        i += 4;
      } else if (s.substr(i, 5) == "false") {
        i += 5;
      } else {
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        if (s[i] == '0') {
          ++i;
        } else {
          while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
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

// The reply line {"id":id,"reply":cmd,"ok":true} with `fields` laid over it,
// keys in order, as the JSON library writes it; false when a text needs
// escaping (the caller then builds the value).
bool plain_reply(std::string& out, const std::string& id, const std::string& cmd,
                 const json& fields) {
  if (!fields.is_object() || !plain_text(id) || !plain_text(cmd)) return false;
  for (const auto& [k, v] : fields.items()) {
    if (!plain_text(k)) return false;
  }
  struct Base {
    std::string_view key;
    bool quoted;
    std::string_view value;
  };
  const Base base[] = {{"id", true, id}, {"ok", false, "true"}, {"reply", true, cmd}};
  std::size_t next = 0;
  bool first = true;
  const auto key = [&](std::string_view k) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += k;
    out += "\":";
  };
  const auto emit_base = [&](const Base& b) {
    key(b.key);
    if (b.quoted) out += '"';
    out += b.value;
    if (b.quoted) out += '"';
  };
  for (const auto& [k, v] : fields.items()) {
    while (next < 3 && base[next].key < k) emit_base(base[next++]);
    if (next < 3 && base[next].key == k) ++next;  // the field wins
    key(k);
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  while (next < 3) emit_base(base[next++]);
  out += "}\n";
  return true;
}

std::string replace_id(std::string s, const std::string& id) {
  for (std::size_t at = s.find("{id}"); at != std::string::npos;
       at = s.find("{id}", at + id.size())) {
    s.replace(at, 4, id);
  }
  return s;
}

}  // namespace zv::fake::parts
