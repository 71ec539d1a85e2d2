// The client's one record of the VPN: the tunnel state as the client
// believes it to be, the tunnel address, the service's last error code, the
// pipe client every service request goes through, the web-authentication
// callback, the connect watchdog and the telemetry task's stop handle.
// Registered once as SharedVpn (Locked, shared_state.hpp); the lock may be held
// across service requests.
//
// Every operation below that needs the manager's lock takes the held guard
// (VpnGuard) as its parameter, so it cannot be called without it. They move
// the VPN flow through the orchestrator the manager was built with.
//
// Returns in src/vpn: what can fail gives zv::Result<T> (zv::Status without a
// value), inside zv::async::Task when it waits; callers branch on its code
// (TokenExpired), never on its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.hpp"
#include "base/result.hpp"
#include "src/state/deployment.hpp"
#include "src/state/flow_state.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/network_telemetry.hpp"

namespace vorlix::pipe {
class VpnIpcClient;
struct ServiceEvent;
}  // namespace vorlix::pipe

namespace vorlix::state {
class FlowOrchestrator;
}  // namespace vorlix::state

namespace vorlix::vpn {

class VpnManager;
using SharedVpn = state::Locked<VpnManager>;

enum class VpnState : std::uint8_t {
  Disconnected,
  Connecting,
  AuthPending,
  Finalizing,  // tunnel up, not yet ready
  Connected,
  Reconnecting,
  Error,  // the last: vpn_state_name's table is checked against it
};

// "disconnected", "connecting", "auth_pending", "finalizing", "connected",
// "reconnecting", "error".
std::string_view vpn_state_name(VpnState state);

// The service's state text, compared byte for byte: "connected" and
// "finalizing" are both the tunnel before it is ready, only "tunnel-ready"
// is connected. Nothing for any other text.
std::optional<VpnState> parse_service_state(std::string_view text);

using WebAuthHandler = std::function<void(const std::string& url)>;

// Every wait and interval of VPN connection control. The defaults are the
// production values; tests shorten them. Texts that name a duration keep the
// production value.
struct VpnDurations {
  zv::async::Duration connect_watchdog = std::chrono::seconds(60);
  zv::async::Duration disconnect_wait = std::chrono::seconds(5);
  zv::async::Duration disconnect_poll = std::chrono::milliseconds(100);
  // Connection information at the change to connected and per telemetry tick.
  zv::async::Duration connection_info_limit = std::chrono::seconds(2);
  zv::async::Duration telemetry_tick = std::chrono::seconds(10);
  // The public-address refresh before a connect: its own client's limits,
  // and the caller's limit around the whole refresh.
  std::chrono::milliseconds wan_ip_connect_timeout{2000};
  std::chrono::milliseconds wan_ip_total_timeout{3000};
  zv::async::Duration wan_ip_limit = std::chrono::seconds(3);
  // The wait for the service to drop a stale lease at connect.
  zv::async::Duration stale_lease_wait = std::chrono::seconds(5);
  zv::async::Duration stale_lease_poll = std::chrono::milliseconds(100);
};

class VpnManager {
 public:
  // In state disconnected, with a new pipe client on `ex` (no pipe opened
  // yet), moving the VPN machine of `flow`. Throws std::invalid_argument
  // without an orchestrator.
  VpnManager(zv::async::Executor ex, std::shared_ptr<state::FlowOrchestrator> flow);
  // With a given pipe client (tests point it at their own service).
  VpnManager(std::shared_ptr<state::FlowOrchestrator> flow,
             std::shared_ptr<pipe::VpnIpcClient> ipc);

  // Fires to stop the running telemetry task.
  std::optional<zv::async::OneShotSender<std::monostate>> telemetry_stop;
  std::optional<std::string> vpn_ip;
  std::optional<std::string> last_error;
  std::shared_ptr<pipe::VpnIpcClient> ipc;  // never replaced; tasks keep copies
  // Never replaced, never null: the flows move through it.
  std::shared_ptr<state::FlowOrchestrator> flow;
  std::shared_ptr<const WebAuthHandler> web_auth_handler;
  std::optional<zv::async::TaskHandle> connect_watchdog_handle;
  // Counts connects that reached the service, so a task that let go of the
  // lock can tell whether the tunnel it saw is still the current one.
  std::uint64_t attempt = 0;

  // The tunnel state as the client believes it to be.
  VpnState state() const { return state_; }
  // The one writer of the state: stores `state`, then requests `steps` of
  // the manager's flow in order, so the two never part. Connected has no
  // step: the flow learns of it with the connection's details (events.cpp).
  friend void move_vpn(VpnManager& vpn, VpnState state,
                       std::initializer_list<state::VpnFlowState> steps);

  // A disconnect asked for by the page, the core or the watchdog is under
  // way: the service's state events are dropped meanwhile.
  bool disconnect_requested() const { return disconnect_requested_; }
  // The attempt is over (the page's disconnect has finished its wait, or
  // the pipe was lost): the service's late state events of that attempt
  // change nothing.
  bool attempt_ended() const { return attempt_ended_; }
  bool drops_state_events() const { return disconnect_requested_ || attempt_ended_; }

  // A connect starts a new attempt: both marks above are cleared.
  void begin_attempt() {
    disconnect_requested_ = false;
    attempt_ended_ = false;
  }
  void mark_disconnect_requested() { disconnect_requested_ = true; }
  // The service refused: the tunnel stays, and its state events count again.
  void withdraw_disconnect_request() { disconnect_requested_ = false; }
  void mark_attempt_ended() { attempt_ended_ = true; }
  // The page's disconnect has waited for the service: the service's own
  // report of this teardown may still be on its way, so the attempt ends
  // here if the disconnect was still requested.
  void finish_disconnect_wait() {
    if (disconnect_requested_) attempt_ended_ = true;
    disconnect_requested_ = false;
  }

  VpnDurations durations;
  // Where the connect refreshes the public address (kWanIpUrl,
  // public_address.hpp); tests point it at their own server and trust its CA.
  std::string wan_ip_url;
  std::string wan_ip_extra_ca_pem;
  // The latency probe; icmp_ping unless a test puts its double here.
  IcmpProbe probe = &icmp_ping;
  // Counts watchdog replacements and aborts, so a watchdog that fired just as
  // it was aborted sees that it is no longer the current one.
  std::uint64_t watchdog_generation = 0;

 private:
  VpnState state_ = VpnState::Disconnected;
  bool disconnect_requested_ = false;
  bool attempt_ended_ = false;
};

// The manager's lock, held.
using VpnGuard = SharedVpn::Guard;

// Starts a tunnel with the profile text (empty outside backend mode).
// `self` is the shared manager the caller has locked; the watchdog started
// here locks it when it fires. Errors: "Already {state}", "VPN Service
// nicht erreichbar: {pipe error}", or the service's refusal ("Connect
// failed" when it gave no text). A reply that did not come in time is no
// refusal: the attempt is ended as the watchdog ends it (the service asked
// to disconnect, what it still sends for the attempt dropped) and the
// pipe client's text returns with Code::Timeout.
zv::async::Task<zv::Status> connect_tunnel(VpnGuard& vpn, std::string config,
                                           std::weak_ptr<SharedVpn> self);

// Applies one service event ("log", "state", "web-auth"; others ignored).
void handle_service_event(VpnGuard& vpn, const pipe::ServiceEvent& event);

// The pipe to the service closed: from an active state the manager and the
// flow go to disconnected; at error the flow goes to disconnected. Either
// way the attempt has ended.
void on_pipe_dropped(VpnGuard& vpn);

// Aborts the running watchdog (if any) and starts a new one on the pipe
// client's executor.
void restart_connect_watchdog(VpnGuard& vpn, std::weak_ptr<SharedVpn> self);
// Takes the watchdog out of the manager and aborts it.
void abort_connect_watchdog(VpnGuard& vpn);

// Brings the client side down: stops telemetry and the watchdog, moves the
// flow through disconnecting and asks the service to disconnect when the
// pipe is open. Success when already disconnected, when the service agreed
// or when no pipe is open; otherwise the refusal ("Disconnect refused" when
// the service gave no text), with the flow at error and the manager's state
// unchanged.
zv::async::Task<zv::Status> disconnect_vpn(VpnGuard& vpn);
// The same from outside the lock: takes the manager's lock, disconnects and
// releases it. What the sign-in is handed to bring the tunnel down when a
// session ends (VpnDisconnect, auth.hpp).
zv::async::Task<zv::Status> disconnect_shared_vpn(std::shared_ptr<SharedVpn> vpn);

}  // namespace vorlix::vpn
