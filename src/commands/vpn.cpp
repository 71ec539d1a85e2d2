/*
 * Connects and disconnects the tunnel for the page and reads its traffic counters and latency. The
 * first two pass on an error text when they fail. The two readings copy what they need under the
 * manager's lock, release it and only then wait for the service or the probe, so a slow answer
 * does not hold up other users of the lock. They answer null when there is no reading.
 */
#include "src/commands/vpn.hpp"

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/vpn/connect.hpp"
#include "src/vpn/disconnect.hpp"

namespace vorlix::commands {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
using namespace vorlix::vpn;

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";

// What a reading needs from the manager. The shared `ipc` keeps the client alive after the lock is
// released, even if the manager drops its own.
struct Snapshot {
  VpnState state = VpnState::Disconnected;
  std::shared_ptr<VpnIpcClient> ipc;
  IcmpProbe probe;
};

zv::async::Task<Snapshot> snapshot(const std::shared_ptr<SharedVpn>& vpn) {
  auto locked = co_await vpn->lock();
  co_return Snapshot{locked->state(), locked->ipc, locked->probe};
}

}  // namespace

zv::async::Task<CommandResult> vpn_connect(
    zv::shell::AppHandle app, std::shared_ptr<SharedAuth> auth, std::shared_ptr<SharedVpn> vpn,
    std::shared_ptr<const CcdClient> ccd, std::shared_ptr<const BrandConfig> brand,
    std::shared_ptr<SharedWanIp> wan_ip, std::shared_ptr<SharedTelemetry> telemetry) {
  // Filled by position, so the order here must match the order of ConnectContext's fields.
  ConnectContext context{std::move(app),   std::move(auth),   std::move(vpn),      std::move(ccd),
                         std::move(brand), std::move(wan_ip), std::move(telemetry)};
  zv::Status connected = co_await connect_vpn(std::move(context));
  if (!connected) co_return std::move(connected).take_error();
  co_return OrderedJson(nullptr);
}

zv::async::Task<CommandResult> vpn_disconnect(zv::shell::AppHandle app,
                                              std::shared_ptr<SharedVpn> vpn) {
  zv::Status done = co_await disconnect_and_wait(std::move(app), std::move(vpn));
  if (!done) co_return std::move(done).take_error();
  co_return OrderedJson(nullptr);
}

zv::async::Task<CommandResult> get_stats(std::shared_ptr<SharedVpn> vpn) {
  Snapshot s = co_await snapshot(vpn);
  // The state may change after the copy was taken; a fetch that then fails also ends in null
  // below.
  if (s.state != VpnState::Connected) co_return OrderedJson(nullptr);
  auto stats = co_await s.ipc->fetch_stats();
  if (!stats) co_return OrderedJson(nullptr);
  // Keys in sorted order.
  OrderedJson out = OrderedJson::object();
  out["bytesIn"] = stats->bytesIn;
  out["bytesOut"] = stats->bytesOut;
  out["lastPacketReceived"] = stats->lastPacketReceived;
  out["packetsIn"] = stats->packetsIn;
  out["packetsOut"] = stats->packetsOut;
  co_return out;
}

zv::async::Task<CommandResult> get_ping(std::shared_ptr<SharedVpn> vpn) {
  Snapshot s = co_await snapshot(vpn);
  if (s.state != VpnState::Connected) co_return OrderedJson(nullptr);
  auto info = co_await s.ipc->get_connection_info();
  // Without a gateway address there is nothing to probe.
  if (!info || info->gw4.empty()) co_return OrderedJson(nullptr);
  // The job gets its own copies of the probe and the address, as it runs outside this coroutine.
  auto job = [probe = s.probe, gw4 = info->gw4] { return probe(gw4); };
  zv::Result<PingResult> ping = co_await zv::async::run_blocking(std::move(job));
  // A job that failed is logged; a probe that ran but got no good result gives null below without
  // a log line.
  if (!ping) {
    zv::log::warn(kTarget, "[vpn] get_ping icmp_ping blocking job failed: {}", ping.error());
    co_return OrderedJson(nullptr);
  }
  if (!ping->ok) co_return OrderedJson(nullptr);
  OrderedJson out = OrderedJson::object();
  out["latencyMs"] = ping->latency_ms;
  co_return out;
}

}  // namespace vorlix::commands
