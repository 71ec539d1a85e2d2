#include "src/commands/vpn.hpp"

#include "base/log.hpp"
#include "src/auth/refresh.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/state_change.hpp"
#include "src/vpn/cert.hpp"
#include "src/vpn/events.hpp"
#include "src/vpn/lease.hpp"
#include "src/vpn/telemetry.hpp"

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
  zv::log::info(kTarget, "[vpn] VPN connect requested");
  std::string token;
  {
    auto locked = co_await auth->lock();
    if (!locked->access_token) co_return zv::err("Not authenticated");
    token = *locked->access_token;
  }
  emit_state_change(app, StateChange{.screen = "connecting"});

  VpnDurations durations;
  WanIpSource wan_source;
  {
    auto locked = co_await vpn->lock();
    durations = locked->durations;
    wan_source = WanIpSource{locked->wan_ip_url, locked->wan_ip_extra_ca_pem};
  }
  // A failed or slow refresh only leaves the previous address in place.
  co_await zv::async::with_timeout(durations.wan_ip_limit,
                                   refresh_wan_ip(wan_ip, wan_source, durations));

  zv::log::info(kTarget, "[ccd] Pushing CCD routes");
  zv::Status pushed = co_await push_ccd_routes(*ccd, token);
  if (!pushed && pushed.error() == "token_expired") {
    zv::log::info(kTarget, "[auth] Token expired, refreshing");
    auto locked = co_await auth->lock();
    // The backend refused this very token: renew it whatever its expiry says.
    zv::Result<UserInfo> refreshed = co_await refresh_tokens_forced(*locked, token);
    if (!refreshed) {
      locked.unlock();
      zv::log::warn(kTarget, "[auth] Token refresh failed");
      announce_session_expired(app);
      co_return zv::err(refreshed.error());
    }
    if (locked->access_token) pushed = co_await push_ccd_routes(*ccd, *locked->access_token);
  }
  if (!pushed) {
    const std::string e = pushed.error();
    zv::log::warn(kTarget, "[ccd] CCD push failed: {}", e);
    emit_state_change(app, StateChange{.screen = "preflight", .error = "CCD: " + e});
    co_return zv::err(e);
  }
  zv::log::info(kTarget, "[ccd] CCD routes pushed successfully");

  std::string profile;
  if (brand->vpn.mode == "backend") {
    {
      auto locked = co_await auth->lock();
      token = locked->access_token.value_or("");
    }
    zv::Result<std::string> fetched = co_await fetch_vpn_config(*ccd, token);
    if (!fetched && fetched.error() == "token_expired") {
      zv::log::info(kTarget, "[auth] Token expired before config fetch, refreshing");
      auto locked = co_await auth->lock();
      zv::Result<UserInfo> refreshed = co_await refresh_tokens_forced(*locked, token);
      // A failed refresh keeps "token_expired".
      if (refreshed && locked->access_token) {
        fetched = co_await fetch_vpn_config(*ccd, *locked->access_token);
      }
    }
    if (!fetched) {
      const std::string e = fetched.error();
      zv::log::warn(kTarget, "[vpn] Config fetch failed: {}", e);
      emit_state_change(app, StateChange{.screen = "preflight", .error = "VPN Config: " + e});
      co_return zv::err(e);
    }
    profile = std::move(*fetched);

    std::string email;
    {
      auto locked = co_await auth->lock();
      token = locked->access_token.value_or("");
      if (locked->user) email = locked->user->email;
    }
    if (!email.empty()) co_await hand_over_client_cert(vpn, *ccd, token, email);
  }

  co_await take_service_lease(vpn);

  zv::log::info(kTarget, "[vpn] Connecting VPN");
  auto locked = co_await vpn->lock();
  zv::Status connected = co_await locked->connect(std::move(profile), vpn);
  if (!connected) {
    const std::string e = connected.error();
    zv::log::warn(kTarget, "[vpn] VPN connect failed: {}", e);
    emit_state_change(app, StateChange{.screen = "preflight", .error = "VPN: " + e});
    co_return zv::err(e);
  }

  // Under the lock, so no task applies anything before the state is connecting.
  std::shared_ptr<VpnIpcClient> ipc = locked->ipc;
  co_await ipc->ensure_event_channel();
  std::optional<zv::async::Receiver<ServiceEvent>> events = co_await ipc->take_event_receiver();
  if (events) {
    zv::async::spawn(event_consumer_task(app, std::move(*events), vpn, auth, wan_ip, telemetry));
  }
  auto [drop_tx, drop_rx] = zv::async::channel<PipeDrop>();
  co_await ipc->set_pipe_drop_sender(std::move(drop_tx));
  zv::async::spawn(pipe_drop_handler(app, std::move(drop_rx), vpn));

  auto [stop_tx, stop_rx] = zv::async::oneshot<std::monostate>();
  if (locked->telemetry_stop) locked->telemetry_stop->send(std::monostate{});
  locked->telemetry_stop = std::move(stop_tx);
  zv::async::spawn(telemetry_task(app, vpn, ipc, wan_ip, telemetry, std::move(stop_rx)));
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
    status = co_await disconnect_vpn(*locked);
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
    std::string reported = co_await ipc->get_status();
    if (reported == "disconnected" || reported.empty()) break;
    if (zv::async::Clock::now() - start >= durations.disconnect_wait) {
      zv::log::warn(kTarget, "[vpn] Disconnect wait timeout after 5s — service still in state '{}'",
                    reported);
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
  std::optional<VpnStats> stats = co_await s.ipc->fetch_stats();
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
  std::optional<VpnConnInfo> info = co_await s.ipc->get_connection_info();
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
