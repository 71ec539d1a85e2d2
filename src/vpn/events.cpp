/*
 * Follows a running tunnel and turns what the service and the pipe report into screens.
 * event_consumer_task feeds events to the manager one at a time, copies the result under the lock
 * and announces a changed state: connected goes through connected_path, the others through
 * announce_state. pipe_drop_handler does the same for a lost pipe. Both loops hold the manager
 * weakly and end when it is gone or their channel yields nothing more. The order of screens rests
 * on the manager's lock, so moving an announcement out of a locked block can let an older screen
 * replace a newer one.
 */
#include "src/vpn/events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "base/log.hpp"
#include "src/state/deployment.hpp"
#include "src/state/flow.hpp"
#include "src/state/state_change.hpp"
#include "src/vpn/split_dns.hpp"
#include "src/vpn/telemetry.hpp"

namespace vorlix::vpn {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";
constexpr std::string_view kPipeLostText =
    "VPN-Dienst nicht erreichbar — Verbindung wurde getrennt.";

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The split-DNS half of the follow-up; its failure is only logged.
zv::async::Task<void> split_dns_step(std::shared_ptr<VpnIpcClient> ipc) {
  zv::Status enabled = co_await activate_split_dns(*ipc);
  if (!enabled) zv::log::warn(kTarget, "[vpn] Split-DNS enable failed: {}", enabled.error());
}

// What one event left behind, copied under the lock so that the work after it needs no lock.
// before and after decide whether and what to announce; attempt lets connected_path notice that
// the tunnel it was started for is no longer the current one.
struct Copied {
  VpnState before = VpnState::Disconnected;
  VpnState after = VpnState::Disconnected;
  std::optional<std::string> vpn_ip;
  std::shared_ptr<VpnIpcClient> ipc;
  std::optional<std::string> last_error;
  std::uint64_t attempt = 0;
  VpnDurations durations;
  IcmpProbe probe;
};

// Gathers the connection details and the user without the manager's lock, then takes it, checks
// that the tunnel is still the same, and only then moves the flow on, starts the first ping and
// shows the dashboard.
zv::async::Task<void> connected_path(const zv::shell::AppHandle& app, const Copied& c,
                                     std::shared_ptr<SharedVpn> vpn,
                                     std::shared_ptr<SharedAuth> auth,
                                     std::shared_ptr<SharedWanIp> wan_ip,
                                     std::shared_ptr<SharedTelemetry> telemetry) {
  // Taken before the query below, so a slow answer does not shift the start of the connection.
  const std::int64_t since = unix_seconds();
  auto info = co_await zv::async::with_timeout(c.durations.connection_info_limit,
                                               c.ipc->get_connection_info());
  std::optional<std::string> gateway;
  // Three cases leave the gateway none: the time limit passed (outer value empty), the request
  // failed (inner value empty), or the address is the empty text.
  if (info && *info && !(*info)->gw4.empty()) gateway = (*info)->gw4;

  std::optional<UserInfo> user;
  {
    auto locked = co_await auth->lock();
    user = locked->user;
  }
  StateChange change;
  // Without a stored user the change stays empty: it is still sent below, but names no screen.
  if (user) {
    change.screen = "dashboard";
    change.apps = build_app_list(*user);
    change.error = nullptr;
  }

  // The lock was free while the connection details came: a lost pipe or a
  // disconnect may have ended the tunnel meanwhile and shown its own screens.
  // Holding the lock until the announcement is out keeps theirs the last.
  auto locked = co_await vpn->lock();
  // The state alone is not enough, as a later tunnel is Connected too: with c.attempt 3 and
  // locked->attempt 4 the state matches, yet these details belong to the ended one.
  if (locked->state() != VpnState::Connected || locked->attempt != c.attempt) {
    zv::log::debug(kTarget, "[vpn] Tunnel ended before it was shown");
    co_return;
  }
  locked->flow->transition_vpn(vpn_flow::Connected{since, std::string(deployment::VPN_SERVER_NAME),
                                                   c.vpn_ip.value_or(""), gateway});
  // Started as its own task, so the screen does not wait for the ping and the ping does not keep
  // the lock.
  zv::async::spawn(c.ipc->executor(),
                   initial_ping_task(app, c.ipc, std::move(wan_ip), std::move(telemetry), c.probe));
  emit_state_change(app, change);
}

}  // namespace

// Maps the service's error code to the German screen text. A code not listed is shown as it is:
// "unknown", which announce_state puts in for a missing code, becomes "VPN-Fehler: unknown".
std::string service_error_text(const std::string& code) {
  if (code == "dns_fail") return "DNS-Auflösung fehlgeschlagen — Netzwerkverbindung prüfen.";
  if (code == "tls_error") return "TLS-Handshake fehlgeschlagen — Zertifikat oder Uhrzeit prüfen.";
  if (code == "auth_failed") return "Anmeldung abgelehnt — Passkey/Passwort erneut versuchen.";
  if (code == "cert_expired") return "VPN-Zertifikat abgelaufen — Support kontaktieren.";
  if (code == "tunnel_not_ready")
    return "Tunnel kam nicht zum Laufen — Netzwerk oder Firewall prüfen.";
  if (code == "connection_timeout") return "Verbindung zum VPN-Server hat Zeitlimit überschritten.";
  if (code == "tunnel_gw_unreachable")
    return "Tunnel steht, aber Gateway nicht erreichbar — Routen prüfen.";
  return "VPN-Fehler: " + code;
}

namespace {

// The screen a service state change shows, for every state but connected.
void announce_state(const zv::shell::AppHandle& app, const Copied& c) {
  switch (c.after) {
    case VpnState::Disconnected: {
      emit_state_change(app, StateChange{.screen = "disconnecting"});
      // The error is left unset here, which differs from nullptr: unset keeps the text on screen,
      // nullptr clears it.
      StateChange change{.screen = "preflight", .apps = std::vector<AppEntry>{}};
      // After a service error the reason stays on screen.
      if (c.before != VpnState::Error) change.error = nullptr;
      emit_state_change(app, change);
      break;
    }
    case VpnState::Connecting:
    case VpnState::AuthPending:
      // No field is set: these two states are announced without naming a screen or touching the
      // error.
      emit_state_change(app, StateChange{});
      break;
    case VpnState::Finalizing:
    case VpnState::Reconnecting:
      emit_state_change(app, StateChange{.screen = "connecting", .error = nullptr});
      break;
    case VpnState::Error:
      emit_state_change(app,
                        StateChange{.screen = "preflight",
                                    .error = service_error_text(c.last_error.value_or("unknown"))});
      break;
    // Nothing to show here; connected_path announces this state once the details are in.
    case VpnState::Connected:
      break;
  }
}

}  // namespace

// Events are handled strictly in turn: while connected_path waits for the connection details,
// later events stay in the channel. Its recheck therefore guards against the other tasks, not
// against this loop.
zv::async::Task<void> event_consumer_task(zv::shell::AppHandle app,
                                          zv::async::Receiver<ServiceEvent> events,
                                          std::weak_ptr<SharedVpn> weak_vpn,
                                          std::shared_ptr<SharedAuth> auth,
                                          std::shared_ptr<SharedWanIp> wan_ip,
                                          std::shared_ptr<SharedTelemetry> telemetry) {
  for (;;) {
    std::optional<ServiceEvent> event = co_await events.recv();
    if (!event) break;
    // Held for this event only.
    std::shared_ptr<SharedVpn> vpn = weak_vpn.lock();
    if (!vpn) break;
    Copied c;
    {
      auto locked = co_await vpn->lock();
      // A disconnect in progress, or one that has ended the attempt, decides
      // the state itself.
      if (locked->drops_state_events() && event->event == "state") continue;
      c.before = locked->state();
      handle_service_event(locked, *event);
      c.after = locked->state();
      c.vpn_ip = locked->vpn_ip;
      c.ipc = locked->ipc;
      c.last_error = locked->last_error;
      c.attempt = locked->attempt;
      c.durations = locked->durations;
      c.probe = locked->probe;
      // The manager has taken the event in by now, but an unchanged state shows no screen. A
      // repeated report of the same state therefore ends here.
      if (c.after == c.before) continue;
      zv::log::info(kTarget, "[vpn] State: {} -> {}", vpn_state_name(c.before),
                    vpn_state_name(c.after));
      // Announced before the lock is free: a lost pipe or a disconnect that
      // comes meanwhile then shows its screens after this one, never before.
      if (c.after != VpnState::Connected) announce_state(app, c);
    }
    // Outside the locked block, because connected_path takes the same lock itself.
    if (c.after == VpnState::Connected)
      co_await connected_path(app, c, vpn, auth, wan_ip, telemetry);
  }
  zv::log::info(kTarget, "[vpn] Event consumer task ended");
}

zv::async::Task<void> pipe_drop_handler(zv::shell::AppHandle app,
                                        zv::async::Receiver<PipeDrop> drops,
                                        std::weak_ptr<SharedVpn> weak_vpn) {
  for (;;) {
    std::optional<PipeDrop> drop = co_await drops.recv();
    if (!drop) break;
    std::shared_ptr<SharedVpn> vpn = weak_vpn.lock();
    if (!vpn) break;
    zv::log::warn(kTarget, "[vpn] Pipe drop signal received — VPN service unavailable");
    emit_state_change(app, StateChange{.screen = "disconnecting"});
    VpnState state;
    {
      auto locked = co_await vpn->lock();
      // The manager decides what a lost pipe means for the state; the state is read under the same
      // hold, so it is the one this drop led to.
      on_pipe_dropped(locked);
      state = locked->state();
    }
    StateChange change{.screen = "preflight", .error = std::string(kPipeLostText)};
    // The app list is emptied only if the tunnel really ended in Disconnected; in another state it
    // is left as it is.
    if (state == VpnState::Disconnected) change.apps = std::vector<AppEntry>{};
    emit_state_change(app, change);
  }
  zv::log::info(kTarget, "[vpn] Pipe-drop handler task ended");
}

zv::async::Task<void> initial_ping_task(zv::shell::AppHandle app, std::shared_ptr<VpnIpcClient> ipc,
                                        std::shared_ptr<SharedWanIp> wan_ip,
                                        std::shared_ptr<SharedTelemetry> telemetry,
                                        IcmpProbe probe) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Neither step runs yet: the && below starts both together and waits for both. The split-DNS
  // half yields no value, so the combined result is the connection details alone.
  auto split = split_dns_step(ipc);
  auto hop = ipc->get_connection_info();
  RequestResult<VpnConnInfo> info = co_await (std::move(split) && std::move(hop));
  // A failed request gives the empty text, and without a gateway there is nothing to ping; split
  // DNS has had its turn by then.
  std::string gw4 = info ? info->gw4 : std::string();
  if (gw4.empty()) co_return;

  co_await probe_and_publish(app, std::move(gw4), probe, wan_ip, telemetry,
                             "[vpn] initial ping: icmp_ping blocking job failed: ");
}

}  // namespace vorlix::vpn
