// The last published network sample (the payload of network:telemetry), the
// latency probe and the publication rule.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/state/flow_state.hpp"
#include "src/state/shared_state.hpp"

namespace vorlix::vpn {

struct NetworkTelemetry {
  std::optional<std::string> wan_ip;        // the public address
  std::optional<std::uint64_t> latency_ms;  // to the tunnel's gateway, whole ms
  std::int64_t updated_at = 0;              // Unix seconds of the last publication, 0 before
  bool operator==(const NetworkTelemetry&) const = default;
};

// The last published sample behind its lock.
using SharedTelemetry = state::Locked<NetworkTelemetry>;

// {"wanIp":…,"latencyMs":…,"updatedAt":…}, null for an absent value.
inline state::OrderedJson to_json(const NetworkTelemetry& t) {
  state::OrderedJson o = state::OrderedJson::object();
  o["wanIp"] = t.wan_ip ? state::OrderedJson(*t.wan_ip) : state::OrderedJson(nullptr);
  o["latencyMs"] = t.latency_ms ? state::OrderedJson(*t.latency_ms) : state::OrderedJson(nullptr);
  o["updatedAt"] = t.updated_at;
  return o;
}

// One ICMP echo: whether a reply came, and its round trip in whole ms.
struct PingResult {
  bool ok = false;
  std::int32_t latency_ms = 0;
  bool operator==(const PingResult&) const = default;
};

// Blocking (up to about 2 s): run it on the blocking pool. Only a dotted
// quad ("10.8.0.1") is probed; any other text fails without sending.
PingResult icmp_ping(const std::string& address);

using IcmpProbe = std::function<PingResult(const std::string& address)>;

// icmp_ping in two steps: the echo sent without waiting, with its result
// when the reply is in at once (a loopback address, a near next hop) or the
// probe could not start; otherwise `wait` finishes it, blocking for up to
// the rest of the 2 s, so it goes to the blocking pool.
struct StartedPing {
  std::optional<PingResult> result;
  std::function<PingResult()> wait;  // set when `result` is not
};
StartedPing start_icmp_ping(const std::string& address);

// Four decimal numbers 0..255 without leading zeros, joined by single dots;
// nothing else. The address in network byte order.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text);

}  // namespace vorlix::vpn
