#include "src/vpn/vpn.hpp"

#include <initializer_list>
#include <iterator>
#include <stdexcept>

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "src/state/state_change.hpp"
#include "src/vpn/public_address.hpp"

namespace vorlix::vpn {

using namespace vorlix::state;
using namespace vorlix::pipe;

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::vpn";
// The texts name the production limit, whatever a test made of it.
constexpr int kWatchdogSeconds = 60;

FlowOrchestrator& flow_of(const VpnManager& vpn) { return *vpn.flow; }

void request_flow(VpnManager& vpn, VpnFlowState next) {
  flow_of(vpn).transition_vpn(std::move(next));
}

// Trailing white space removed, leading kept.
std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = zv::text::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

void stop_telemetry(VpnManager& vpn) {
  if (!vpn.telemetry_stop) return;
  auto stop = std::move(*vpn.telemetry_stop);
  vpn.telemetry_stop.reset();
  stop.send(std::monostate{});
}

void abort_watchdog(VpnManager& vpn) {
  ++vpn.watchdog_generation;
  if (!vpn.connect_watchdog_handle) return;
  vpn.connect_watchdog_handle->abort();
  vpn.connect_watchdog_handle.reset();
}

bool is_active(VpnState s) { return s != VpnState::Disconnected && s != VpnState::Error; }

// Ends an attempt whose outcome the service never told (the watchdog fired,
// or the connect's reply did not come): the service may have brought the
// tunnel up all the same, so it is asked to disconnect before anything
// says disconnected. The flow is at error on entry; it moves to
// disconnected only once the service agreed (or no pipe is open), so the
// screen never reports a tunnel down that may still be up. What the
// service still sends for this attempt is dropped: the queue a consumer
// never took goes, so the next connect starts on a fresh one.
zv::async::Task<void> end_unanswered_attempt(VpnManager& vpn) {
  vpn.mark_disconnect_requested();
  bool agreed = true;
  std::shared_ptr<VpnIpcClient> ipc = vpn.ipc;
  if (co_await ipc->is_connected()) {
    auto reply = co_await ipc->request_disconnect();
    if (!reply) {
      agreed = false;
      zv::log::warn(kTarget, "[vpn] Service disconnect refused: {}",
                    reply.failure().text_or("Disconnect refused"));
    }
  }
  (void)co_await ipc->take_event_receiver();
  vpn.vpn_ip.reset();
  stop_telemetry(vpn);
  if (agreed) {
    move_vpn(vpn, VpnState::Disconnected, {vpn_flow::Disconnected{}});
  } else {
    move_vpn(vpn, VpnState::Error, {});
  }
}

zv::async::Task<void> connect_watchdog(std::weak_ptr<SharedVpn> self, std::uint64_t generation,
                                       zv::async::Duration delay) {
  co_await zv::async::sleep_for(delay);
  auto shared = self.lock();
  if (!shared) co_return;
  auto locked = co_await shared->lock();
  VpnManager& vpn = *locked;
  // An abort that raced the wake-up, or an attempt that already moved on.
  if (vpn.watchdog_generation != generation) co_return;
  if (vpn.state() != VpnState::Connecting && vpn.state() != VpnState::AuthPending &&
      vpn.state() != VpnState::Reconnecting) {
    co_return;
  }
  vpn.connect_watchdog_handle.reset();

  zv::log::error(kTarget, "[vpn] Connect timeout after {}s", kWatchdogSeconds);
  std::string message = fmt::format("Verbindungs-Timeout nach {}s", kWatchdogSeconds);
  request_flow(vpn, vpn_flow::Error{message});
  StateChange change{.screen = "preflight", .error = message};
  flow_of(vpn).emit("vorlix:state-change", dump(to_json(change)));

  // End the attempt, so that the next connect is accepted and the page
  // leaves the error; late events of this attempt are dropped.
  co_await end_unanswered_attempt(vpn);
}

// A flow left at error (a service error, a disconnect the service did not
// agree to) accepts only disconnected: a new attempt leaves it first.
void leave_flow_error(VpnManager& vpn) {
  if (std::holds_alternative<vpn_flow::Error>(flow_of(vpn).snapshot().vpn))
    request_flow(vpn, vpn_flow::Disconnected{});
}

}  // namespace

// Only moves that leave the manager's state as it is request the flow alone.
void move_vpn(VpnManager& vpn, VpnState state, std::initializer_list<VpnFlowState> steps) {
  vpn.state_ = state;
  for (const VpnFlowState& step : steps) request_flow(vpn, step);
}

std::string_view vpn_state_name(VpnState state) {
  // By position: one name per state, in the order VpnState declares them.
  static constexpr std::string_view kNames[] = {"disconnected", "connecting", "auth_pending",
                                                "finalizing",   "connected",  "reconnecting",
                                                "error"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(VpnState::Error) + 1,
                "a name for every VpnState");
  return kNames[static_cast<std::size_t>(state)];
}

std::optional<VpnState> parse_service_state(std::string_view text) {
  if (text == "disconnected") return VpnState::Disconnected;
  if (text == "connecting") return VpnState::Connecting;
  if (text == "auth_pending") return VpnState::AuthPending;
  if (text == "connected" || text == "finalizing") return VpnState::Finalizing;
  if (text == "tunnel-ready") return VpnState::Connected;
  if (text == "reconnecting") return VpnState::Reconnecting;
  if (text == "error") return VpnState::Error;
  return std::nullopt;
}

VpnManager::VpnManager(zv::async::Executor ex, std::shared_ptr<FlowOrchestrator> flow)
    : VpnManager(std::move(flow), std::make_shared<VpnIpcClient>(std::move(ex))) {}

VpnManager::VpnManager(std::shared_ptr<FlowOrchestrator> flow, std::shared_ptr<VpnIpcClient> client)
    : ipc(std::move(client)), flow(std::move(flow)), wan_ip_url(kWanIpUrl) {
  if (!this->flow) throw std::invalid_argument("VpnManager needs a FlowOrchestrator");
  zv::log::info(kTarget, "[vpn] VpnManager initialized (service pipe mode)");
}

void abort_connect_watchdog(VpnGuard& locked) { abort_watchdog(*locked); }

void restart_connect_watchdog(VpnGuard& locked, std::weak_ptr<SharedVpn> self) {
  VpnManager& vpn = *locked;
  abort_watchdog(vpn);
  vpn.connect_watchdog_handle = zv::async::spawn_abortable(
      vpn.ipc->executor(),
      connect_watchdog(std::move(self), vpn.watchdog_generation, vpn.durations.connect_watchdog));
}

void handle_service_event(VpnGuard& locked, const ServiceEvent& event) {
  VpnManager& vpn = *locked;
  if (event.event == "log") {
    zv::log::debug(kTarget, "[vpn:openvpn3] {}", trim_end(event.text.value_or("")));
    return;
  }
  if (event.event == "web-auth") {
    if (event.url && vpn.web_auth_handler) (*vpn.web_auth_handler)(std::string(*event.url));
    return;
  }
  if (event.event != "state" || !event.state) return;

  zv::log::debug(kTarget, "[vpn] State event: {} info={}", *event.state, event.info.value_or(""));
  std::optional<VpnState> parsed = parse_service_state(*event.state);
  if (!parsed) {
    zv::log::warn(kTarget, "[vpn] Unknown state: {}", *event.state);
    return;
  }
  switch (*parsed) {
    case VpnState::Disconnected:
      abort_watchdog(vpn);
      vpn.vpn_ip.reset();
      move_vpn(vpn, VpnState::Disconnected, {vpn_flow::Disconnecting{}, vpn_flow::Disconnected{}});
      stop_telemetry(vpn);
      break;
    case VpnState::Connecting:
      vpn.vpn_ip.reset();
      move_vpn(vpn, VpnState::Connecting, {vpn_flow::Connecting{ConnectStep::Resolving}});
      break;
    case VpnState::AuthPending:
      vpn.vpn_ip.reset();
      move_vpn(vpn, VpnState::AuthPending, {vpn_flow::AuthPending{""}});
      break;
    case VpnState::Finalizing:
      abort_watchdog(vpn);
      zv::log::info(kTarget, "[vpn] Finalizing: {}", event.vpnIp.value_or("?"));
      vpn.vpn_ip = event.vpnIp;
      move_vpn(vpn, VpnState::Finalizing, {vpn_flow::Connecting{ConnectStep::TunnelUp}});
      break;
    case VpnState::Connected:
      // A tunnel that reports ready without passing finalizing is up all
      // the same: the watchdog must not fire on it.
      abort_watchdog(vpn);
      zv::log::info(kTarget, "[vpn] Connected (tunnel-ready): {}", vpn.vpn_ip.value_or("?"));
      move_vpn(vpn, VpnState::Connected, {});
      break;
    case VpnState::Reconnecting:
      vpn.vpn_ip.reset();
      move_vpn(vpn, VpnState::Reconnecting, {vpn_flow::Reconnecting{1}});
      break;
    case VpnState::Error: {
      abort_watchdog(vpn);
      std::string message = event.info.value_or("unknown");
      zv::log::error(kTarget, "[vpn] Error: {}{}", message,
                     event.fatal.value_or(false) ? " (fatal)" : "");
      vpn.last_error = message;
      vpn.vpn_ip.reset();
      move_vpn(vpn, VpnState::Error, {vpn_flow::Error{std::move(message)}});
      stop_telemetry(vpn);
      break;
    }
  }
}

void on_pipe_dropped(VpnGuard& locked) {
  VpnManager& vpn = *locked;
  // What that pipe still had queued belongs to a tunnel that is gone.
  vpn.mark_attempt_ended();
  if (vpn.state() == VpnState::Error) {
    // The flow would otherwise stay at error with nothing to move it on.
    request_flow(vpn, vpn_flow::Disconnected{});
    return;
  }
  if (!is_active(vpn.state())) return;
  zv::log::warn(kTarget, "[vpn] Pipe dropped while in state '{}' — transitioning to disconnected",
                vpn_state_name(vpn.state()));
  abort_watchdog(vpn);
  vpn.vpn_ip.reset();
  move_vpn(vpn, VpnState::Disconnected, {vpn_flow::Disconnecting{}, vpn_flow::Disconnected{}});
}

zv::async::Task<zv::Status> connect_tunnel(VpnGuard& locked, std::string config,
                                           std::weak_ptr<SharedVpn> self) {
  VpnManager& vpn = *locked;
  vpn.begin_attempt();
  if (vpn.state() == VpnState::Connecting || vpn.state() == VpnState::Finalizing ||
      vpn.state() == VpnState::Connected) {
    co_return zv::err(fmt::format("Already {}", vpn_state_name(vpn.state())));
  }
  std::shared_ptr<VpnIpcClient> client = vpn.ipc;
  if (!co_await client->is_connected()) {
    zv::Status opened = co_await client->connect_pipe();
    if (!opened)
      co_return zv::err("VPN Service nicht erreichbar: " + opened.error(), opened.code());
  }
  co_await client->ensure_event_channel();
  ++vpn.attempt;
  vpn.last_error.reset();
  vpn.vpn_ip.reset();
  leave_flow_error(vpn);
  move_vpn(vpn, VpnState::Connecting, {vpn_flow::Connecting{ConnectStep::Resolving}});
  restart_connect_watchdog(locked, std::move(self));

  auto reply = co_await client->request_connect(std::move(config));
  if (reply) co_return zv::Status{};
  std::string error = reply.failure().text_or("Connect failed");
  zv::log::warn(kTarget, "[vpn] Connect failed: {}", error);
  // Either way the watchdog has nothing left to end.
  abort_watchdog(vpn);
  vpn.vpn_ip.reset();
  if (reply.code() == zv::Code::Timeout) {
    // No answer is no refusal: the service may be bringing the tunnel up.
    request_flow(vpn, vpn_flow::Error{error});
    co_await end_unanswered_attempt(vpn);
    co_return zv::err(std::move(error), zv::Code::Timeout);
  }
  // Back to disconnected, so the page offers a new attempt.
  move_vpn(vpn, VpnState::Error, {vpn_flow::Error{error}, vpn_flow::Disconnected{}});
  co_return zv::err(std::move(error), reply.code());
}

zv::async::Task<zv::Status> disconnect_vpn(VpnGuard& locked) {
  VpnManager& vpn = *locked;
  if (vpn.state() == VpnState::Disconnected) co_return zv::Status{};
  stop_telemetry(vpn);
  request_flow(vpn, vpn_flow::Disconnecting{});
  vpn.mark_disconnect_requested();
  abort_watchdog(vpn);

  std::shared_ptr<VpnIpcClient> ipc = vpn.ipc;
  if (co_await ipc->is_connected()) {
    auto reply = co_await ipc->request_disconnect();
    if (!reply) {
      std::string error = reply.failure().text_or("Disconnect refused");
      zv::log::warn(kTarget, "[vpn] Service disconnect refused: {}", error);
      // The tunnel stays as the service keeps it: its state events count
      // again, and the flow leaves disconnecting, which offers no control.
      vpn.withdraw_disconnect_request();
      request_flow(vpn, vpn_flow::Error{error});
      co_return zv::err(std::move(error), reply.code());
    }
  }
  vpn.vpn_ip.reset();
  move_vpn(vpn, VpnState::Disconnected, {vpn_flow::Disconnected{}});
  co_return zv::Status{};
}

zv::async::Task<zv::Status> disconnect_shared_vpn(std::shared_ptr<SharedVpn> vpn) {
  auto locked = co_await vpn->lock();
  zv::Status done = co_await disconnect_vpn(locked);
  co_return done;
}

}  // namespace vorlix::vpn
