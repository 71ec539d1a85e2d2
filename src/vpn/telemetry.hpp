// Network telemetry while the VPN is up: the publication rule behind
// network:telemetry and the sampling task of a connection.
#pragma once

#include <memory>
#include <string>

#include "base/async.hpp"
#include "shell/app.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/vpn/public_address.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

// Stores `sample` in `last` and emits it as network:telemetry when it carries
// news (another address; a latency that appeared, went or moved by 50 ms or
// more) or when the last publication is 60 s old and the sample is not empty
// after an empty one. The caller holds the telemetry lock.
void update_telemetry(const zv::shell::AppHandle& app, NetworkTelemetry& last,
                      NetworkTelemetry sample);

// One latency probe of `gw4` (icmp_ping is sent at once and waited for on
// the blocking pool only when its reply is not in yet; any other probe runs
// on the pool), then the sample (with the cached public address) handed to
// update_telemetry. A probe job that does
// not return is logged as `failure_record` with its error and counts as no
// latency.
zv::async::Task<void> probe_and_publish(const zv::shell::AppHandle& app, std::string gw4,
                                        const IcmpProbe& probe,
                                        const std::shared_ptr<SharedWanIp>& wan_ip,
                                        const std::shared_ptr<SharedTelemetry>& telemetry,
                                        std::string_view failure_record);

// One sample per tick (the manager's telemetry_tick, the first at once,
// late ticks made up) while the manager is connected, until `stop` fires or
// its sender (the manager's) goes; the manager is held weakly, as it holds
// that sender. The ticks after the first fall on the lease heartbeat's
// grid when a heartbeat runs (VpnIpcClient::heartbeat_grid): the second
// follows the first by at most a tick, every later one a tick apart.
zv::async::Task<void> telemetry_task(zv::shell::AppHandle app, std::weak_ptr<SharedVpn> vpn,
                                     std::shared_ptr<pipe::VpnIpcClient> ipc,
                                     std::shared_ptr<SharedWanIp> wan_ip,
                                     std::shared_ptr<SharedTelemetry> telemetry,
                                     zv::async::OneShotReceiver<std::monostate> stop);

}  // namespace vorlix::vpn
