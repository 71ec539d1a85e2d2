// Lines from the VPN service: cutting the byte stream into lines, then each
// line's parse, classification and record readers.
#include <string>
#include <vector>

#include "src/pipe/vpn_ipc.hpp"
#include "tests/fuzz/fuzz.hpp"

using namespace vorlix;
using namespace vorlix::pipe;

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
    auto value = parse_service_line(line);
    if (!value) continue;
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
