// The request and reply lines without building the JSON value, with the
// client's scanner and writer: a request's "cmd" and "id" read straight from
// its text, a reply written the way the JSON library would write it, and the
// request's id set into raw chunks. A request out of the common form goes
// through the JSON library.
#include "base/json_line.hpp"
#include "tools/fake-service/detail/fake_service_parts.hpp"

namespace zv::fake::parts {

std::string id_text(const json& request) {
  auto it = request.find("id");
  if (it == request.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool scan_plain(std::string_view s, PlainRequest& out) {
  // "cmd" and "id" must be texts; the other members are passed over.
  struct Pick {
    PlainRequest& out;
    std::string_view* at = nullptr;
    bool key(std::string_view k) {
      at = k == "cmd" ? &out.cmd : k == "id" ? &out.id : nullptr;
      return true;
    }
    bool string(std::string_view v) {
      if (at) *at = v;
      return true;
    }
    bool boolean(bool) { return !at; }
    bool null() { return !at; }
    bool integer(std::string_view) { return !at; }
  };
  Pick pick{out};
  return zv::json_line::scan_flat_object(s, pick);
}

void reply_line(std::string& out, const std::string& id, const std::string& cmd,
                const json& fields) {
  const zv::json_line::Member base[] = {{"id", id}, {"ok", "true", true}, {"reply", cmd}};
  zv::json_line::append_object_line(out, base, fields);
}

std::string replace_id(std::string s, const std::string& id) {
  for (std::size_t at = s.find("{id}"); at != std::string::npos;
       at = s.find("{id}", at + id.size())) {
    s.replace(at, 4, id);
  }
  return s;
}

}  // namespace zv::fake::parts
