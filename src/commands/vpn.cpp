#include "src/commands/vpn.hpp"

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/state_change.hpp"
#include "src/vpn/connect.hpp"

namespace vorlix::commands {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
using namespace vorlix::vpn;

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";

struct Snapshot {
  VpnState state = VpnState::Disconnected;
  std::shared_ptr<VpnIpcClient> ipc;
  IcmpProbe probe;
};

zv::async::Task<Snapshot> snapshot(const std::shared_ptr<SharedVpn>& vpn) {
  auto locked = co_await vpn->lock();
  co_return Snapshot{locked->state, locked->ipc, locked->probe};
}

}  // namespace

zv::async::Task<CommandResult> vpn_connect(
    zv::shell::AppHandle app, std::shared_ptr<SharedAuth> auth, std::shared_ptr<SharedVpn> vpn,
    std::shared_ptr<const CcdClient> ccd, std::shared_ptr<const BrandConfig> brand,
    std::shared_ptr<SharedWanIp> wan_ip, std::shared_ptr<SharedTelemetry> telemetry) {
  ConnectContext context{std::move(app),   std::move(auth),   std::move(vpn),      std::move(ccd),
                         std::move(brand), std::move(wan_ip), std::move(telemetry)};
  zv::Status connected = co_await connect_vpn(std::move(context));
  if (!connected) co_return std::move(connected).take_error();
  co_return OrderedJson(nullptr);
}

zv::async::Task<CommandResult> vpn_disconnect(zv::shell::AppHandle app,
                                              std::shared_ptr<SharedVpn> vpn) {
  zv::log::info(kTarget, "[vpn] Disconnecting");
  emit_state_change(app, StateChange{.screen = "disconnecting"});
  std::shared_ptr<VpnIpcClient> ipc;
  VpnDurations durations;
  zv::Status status;
  {
    auto locked = co_await vpn->lock();
    ipc = locked->ipc;
    durations = locked->durations;
    status = co_await disconnect_vpn(locked);
  }
  if (!status) {
    const std::string& e = status.error();
    zv::log::warn(kTarget, "[vpn] Disconnect failed: {}", e);
    // The dashboard's card offers disconnect and reconnect in every state.
    emit_state_change(
        app, StateChange{.screen = "dashboard", .error = "VPN trennen fehlgeschlagen: " + e});
    co_return zv::err(e);
  }

  // Until the service reports the tunnel down; its state events are dropped
  // meanwhile.
  const auto start = zv::async::Clock::now();
  for (;;) {
    if (!co_await ipc->is_connected()) break;
    // A failed request counts as disconnected.
    auto reported = co_await ipc->get_status();
    if (!reported || *reported == "disconnected" || reported->empty()) break;
    if (zv::async::Clock::now() - start >= durations.disconnect_wait) {
      zv::log::warn(kTarget, "[vpn] Disconnect wait timeout after 5s — service still in state '{}'",
                    *reported);
      break;
    }
    co_await zv::async::sleep_for(durations.disconnect_poll);
  }
  {
    auto locked = co_await vpn->lock();
    // The service's own report of this teardown may still be on its way.
    if (locked->disconnect_requested) locked->attempt_ended = true;
    locked->disconnect_requested = false;
  }
  emit_state_change(
      app, StateChange{.screen = "preflight", .apps = std::vector<AppEntry>{}, .error = nullptr});
  co_return OrderedJson(nullptr);
}

zv::async::Task<CommandResult> get_stats(std::shared_ptr<SharedVpn> vpn) {
  Snapshot s = co_await snapshot(vpn);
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
  if (!info || info->gw4.empty()) co_return OrderedJson(nullptr);
  auto job = [probe = s.probe, gw4 = info->gw4] { return probe(gw4); };
  zv::Result<PingResult> ping = co_await zv::async::run_blocking(std::move(job));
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
