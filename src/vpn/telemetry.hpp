// Network telemetry while the VPN is up: the publication rule behind
// network:telemetry, the sampling task of a connection, and the refresh of
// the public address before a connect.
#pragma once

#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/http.hpp"
#include "shell/app.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

// Stores `sample` in `last` and emits it as network:telemetry when it carries
// news (another address; a latency that appeared, went or moved by 50 ms or
// more) or when the last publication is 60 s old and the sample is not empty
// after an empty one. The caller holds the telemetry lock.
void update_telemetry(const zv::shell::AppHandle& app, NetworkTelemetry& last,
                      NetworkTelemetry sample);

// One latency probe of `gw4` on the blocking pool, then the sample (with the
// cached public address) handed to update_telemetry. A probe job that does
// not return is logged as `failure_record` with its error and counts as no
// latency.
zv::async::Task<void> probe_and_publish(const zv::shell::AppHandle& app, std::string gw4,
                                        const IcmpProbe& probe,
                                        const std::shared_ptr<state::SharedWanIp>& wan_ip,
                                        const std::shared_ptr<SharedTelemetry>& telemetry,
                                        std::string_view failure_record);

// One sample per tick (the manager's telemetry_tick, the first at once,
// late ticks made up) while the manager is connected, until `stop` fires or
// its sender goes.
zv::async::Task<void> telemetry_task(zv::shell::AppHandle app, std::shared_ptr<SharedVpn> vpn,
                                     std::shared_ptr<pipe::VpnIpcClient> ipc,
                                     std::shared_ptr<state::SharedWanIp> wan_ip,
                                     std::shared_ptr<SharedTelemetry> telemetry,
                                     zv::async::OneShotReceiver<std::monostate> stop);

// Where the public address is asked for.
struct WanIpSource {
  std::string url;           // the service's https address (path /wan-ip)
  std::string extra_ca_pem;  // tests only
};

// The public-address service's answer as an address (wan_ip_value), or
// nothing when the request failed or the answer is no address. At most
// kWanIpBodyLimit bytes of the body are read. Blocking: run it on the
// blocking pool.
std::optional<std::string> fetch_wan_ip_value(const WanIpSource& source,
                                              zv::http::ClientOptions options);

// Asks the public-address service once (2 s to connect, 3 s in all) and
// stores an address it gives; a failure changes nothing and logs nothing.
// The caller bounds it with durations.wan_ip_limit.
zv::async::Task<void> refresh_wan_ip(std::shared_ptr<state::SharedWanIp> wan_ip, WanIpSource source,
                                     VpnDurations durations = {});

}  // namespace vorlix::vpn
