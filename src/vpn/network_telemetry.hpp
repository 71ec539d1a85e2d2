// The last published network sample, also the payload of network:telemetry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/app/flow_state.hpp"

namespace vorlix {

struct NetworkTelemetry {
  std::optional<std::string> wan_ip;        // the public address
  std::optional<std::uint64_t> latency_ms;  // to the tunnel's gateway, whole ms
  std::int64_t updated_at = 0;              // Unix seconds of the last publication, 0 before
  bool operator==(const NetworkTelemetry&) const = default;
};

// {"wanIp":…,"latencyMs":…,"updatedAt":…}, null for an absent value.
inline OrderedJson to_json(const NetworkTelemetry& t) {
  OrderedJson o = OrderedJson::object();
  o["wanIp"] = t.wan_ip ? OrderedJson(*t.wan_ip) : OrderedJson(nullptr);
  o["latencyMs"] = t.latency_ms ? OrderedJson(*t.latency_ms) : OrderedJson(nullptr);
  o["updatedAt"] = t.updated_at;
  return o;
}

}  // namespace vorlix
