// Health probes of the support screen: one GET per address, all at once,
// with the application's one HTTP client (HealthClient), built on first use
// (3 s to connect, 5 s to the response head, User-Agent
// "zarn-vorlix-diagnostics/1.0", at most ten redirects). A client that
// cannot be built stays absent for the life of its HealthClient, and every
// probe row then says "client init failed".
//
// A probe ends at the final response head; its body is never read. Rows:
// `ok` for a status from 200 to 399, `statusCode` and no `error` whenever a
// response came, whole-millisecond latency in both outcomes. Error texts:
// "timeout", "connect failed", "request failed", "builder error for url
// (…)" / "error following redirect for url (…)" (the address when the
// error carries one). Nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http.hpp"

namespace vorlix::support {

// [label, address].
using HealthTarget = std::pair<std::string, std::string>;

struct HealthCheck {
  std::string label;
  std::string url;
  bool ok = false;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  bool operator==(const HealthCheck&) const = default;
};

// All six keys in field order, absent values as null.
nlohmann::ordered_json to_json(const HealthCheck& row);
nlohmann::ordered_json to_json(const std::vector<HealthCheck>& rows);

struct HealthClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{5000};
  std::string extra_ca_pem;  // tests only
};

// The probes' client of one application, registered with Builder::manage:
// built from its options once, on first use (concurrent first callers wait
// for that), none when building failed.
class HealthClient {
 public:
  explicit HealthClient(HealthClientOptions options = {});
  HealthClient(const HealthClient&) = delete;
  HealthClient& operator=(const HealthClient&) = delete;

  const std::optional<zv::http::Client>& client() const;

 private:
  HealthClientOptions options_;
  mutable std::once_flag built_;
  mutable std::optional<zv::http::Client> client_;
};

std::string probe_error_text(const zv::http::Error& error);
// One probe, blocking.
HealthCheck probe_target(const zv::http::Client& client, const std::string& label,
                         const std::string& url);
// Rows "client init failed", no status, no latency.
std::vector<HealthCheck> fail_all_targets(const std::vector<HealthTarget>& targets);

// Every target probed concurrently; one row per target, in target order.
// Without a client (none given, or it could not be built) every row is
// "client init failed".
zv::async::Task<std::vector<HealthCheck>> run_health_checks(
    std::shared_ptr<const HealthClient> client, std::vector<HealthTarget> targets);

}  // namespace vorlix::support
