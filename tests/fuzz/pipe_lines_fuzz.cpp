// Lines from the VPN service: cutting the byte stream into lines, then each
// line's parse, classification and record readers. The fast paths are held
// to the strict ones on every line: the one-pass reader to the parse and the
// record readers, the flat scanner to the JSON parser, the request writer to
// the JSON library's dump.
#include <string>
#include <vector>

#include "base/json_line.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "tests/fuzz/fuzz.hpp"

using namespace vorlix;
using namespace vorlix::pipe;

namespace {

// The members the flat scanner hands over, as a JSON value.
struct Collect {
  json value = json::object();
  std::string key_;
  bool key(std::string_view k) {
    key_ = k;
    return true;
  }
  bool string(std::string_view v) {
    value[key_] = std::string(v);
    return true;
  }
  bool boolean(bool v) {
    value[key_] = v;
    return true;
  }
  bool null() {
    value[key_] = nullptr;
    return true;
  }
  bool integer(std::string_view digits) {
    value[key_] = json::parse(digits);
    return true;
  }
};

// What the strict path makes of a line, in the one-pass reader's terms.
ReadLine read_strictly(std::string_view line) {
  ReadLine out;
  auto value = parse_service_line(line);
  if (!value) return out;
  switch (classify_service_line(*value)) {
    case LineKind::reply: {
      auto reply = read_service_reply(*value);
      out.kind = reply ? ReadLine::Kind::reply : ReadLine::Kind::unfit;
      if (reply) out.reply = std::move(*reply);
      break;
    }
    case LineKind::event: {
      auto event = read_service_event(*value);
      out.kind = event ? ReadLine::Kind::event : ReadLine::Kind::unfit;
      if (event) out.event = std::move(*event);
      break;
    }
    case LineKind::neither:
      out.kind = ReadLine::Kind::neither;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zv::fuzz::text_of(data, size);

  // The first byte chooses where the stream is cut into two reads: the
  // lines must not depend on how the bytes arrived.
  std::vector<std::string> whole = LineSplitter().feed(bytes);
  if (!bytes.empty()) {
    const std::size_t cut = static_cast<std::uint8_t>(bytes[0]) % (bytes.size() + 1);
    LineSplitter split;
    std::vector<std::string> lines = split.feed(bytes.substr(0, cut));
    for (auto& l : split.feed(bytes.substr(cut))) lines.push_back(std::move(l));
    ZV_FUZZ_CHECK(lines == whole);
  }

  for (const std::string& line : whole) {
    ZV_FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
    ZV_FUZZ_CHECK(line_preview(line).size() <= 200);

    ReadLine once;
    read_service_line(line, once);
    const ReadLine strict = read_strictly(line);
    ZV_FUZZ_CHECK(once.kind == strict.kind);
    if (once.kind == ReadLine::Kind::reply) ZV_FUZZ_CHECK(once.reply == strict.reply);
    if (once.kind == ReadLine::Kind::event) ZV_FUZZ_CHECK(once.event == strict.event);

    auto value = parse_service_line(line);
    if (Collect flat; zv::json_line::scan_flat_object(line, flat)) {
      ZV_FUZZ_CHECK(value && *value == flat.value);
    }
    if (!value) continue;

    // The request writer against the dump of the object it stands for; the
    // line itself as the command exercises every escape and ill-formed UTF-8.
    if (value->is_object()) {
      json whole = *value;
      if (!whole.contains("cmd")) whole["cmd"] = std::string(line);
      if (!whole.contains("id")) whole["id"] = "7";
      ZV_FUZZ_CHECK(build_request_line(line, "7", *value) ==
                    whole.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }
    switch (classify_service_line(*value)) {
      case LineKind::reply: {
        auto reply = read_service_reply(*value);
        if (reply) {
          (void)debug_optional_text(reply->error);
        }
        break;
      }
      case LineKind::event: {
        auto event = read_service_event(*value);
        if (event) (void)event->event;
        break;
      }
      case LineKind::neither:
        break;
    }
    (void)read_hello_reply(*value);
    (void)read_vpn_conn_info(*value);
    if (auto stats = read_vpn_stats(*value)) (void)vpn_stats_to_json(*stats).dump();
  }
  return 0;
}
