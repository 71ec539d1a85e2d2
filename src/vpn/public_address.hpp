// The client's public address: where it is asked for, how an answer is read,
// and the one cache every reader shares. Asked once at start-up (setup,
// detached) and again before each connect; read by the telemetry samples,
// the service events' follow-up and the client facts.
//
//   zv::async::spawn(fetch_wan_ip(wan_ip, WanIpFetchOptions{.url = default_wan_ip_url()}));
//   co_await zv::async::with_timeout(durations.wan_ip_limit,
//                                    refresh_wan_ip(wan_ip, source, durations));
//
// Rules: whatever the HTTP status, at most kWanIpBodyLimit bytes of the body
// are read and judged (wan_ip_value); only an IPv4 or IPv6 address text is
// stored, and it replaces the whole cached text. A failure, a time-out or an
// answer that is no address leaves the cache as it was and logs nothing.
// Neither fetch retries.
//
// Log lines (info): "[ipc] WAN IP: {ip}" (target zarn_vorlix_lib, the start-up
// fetch); "[ipc] WAN IP refreshed before connect: {ip}" (target
// zarn_vorlix_lib::commands::vpn).
// Limits: start-up 5 s to connect, 10 s in all; before a connect the
// manager's durations (2 s, 3 s, and 3 s around the whole refresh).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/http.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

// The client's last known public address as text; empty until fetched.
// A writer replaces the whole text.
struct WanIpCache {
  std::string address;
};
using SharedWanIp = state::Locked<WanIpCache>;

// The public-address service on the deployment's backend host.
// Defined by the program's settings unit from its backend host.
#define ZV_WAN_IP_URL(backend_host) "https://" backend_host "/wan-ip"
extern const std::string_view kWanIpUrl;
std::string default_wan_ip_url();

// The service's answer as an address: the first kWanIpBodyLimit bytes of the
// body, decoded by its byte-order mark or the Content-Type charset, trimmed,
// cut at the first comma, trimmed again, and kept only when that is an IPv4
// or IPv6 address text. Whatever the HTTP status.
inline constexpr std::size_t kWanIpBodyLimit = 4096;
std::optional<std::string> wan_ip_value(std::string_view body, std::string_view content_type);

// Where the public address is asked for.
struct WanIpSource {
  std::string url;           // the service's https address (path /wan-ip)
  std::string extra_ca_pem;  // tests only
};

// The service's answer as an address (wan_ip_value), or nothing when the
// request failed or the answer is no address. At most kWanIpBodyLimit bytes
// of the body are read. Blocking: run it on the blocking pool.
std::optional<std::string> fetch_wan_ip_value(const WanIpSource& source,
                                              zv::http::ClientOptions options);

// The start-up fetch: where and how.
struct WanIpFetchOptions {
  std::string url;  // the public-address service, https://{backend}/wan-ip
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
  std::string extra_ca_pem;  // tests only
};

// One GET; a usable answer replaces the cache's text and is logged
// "[ipc] WAN IP: {ip}".
zv::async::Task<void> fetch_wan_ip(std::shared_ptr<SharedWanIp> cache, WanIpFetchOptions options);

// The refresh before a connect: once, with durations.wan_ip_connect_timeout
// and wan_ip_total_timeout for its client; an address it gives is stored and
// logged "[ipc] WAN IP refreshed before connect: {ip}". The caller bounds it
// with durations.wan_ip_limit.
zv::async::Task<void> refresh_wan_ip(std::shared_ptr<SharedWanIp> wan_ip, WanIpSource source,
                                     VpnDurations durations = {});

}  // namespace vorlix::vpn
