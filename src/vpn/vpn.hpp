// The client's one record of the VPN: the tunnel state as the client
// believes it to be, the tunnel address, the service's last error code, the
// pipe client every service request goes through, the web-authentication
// callback, the connect watchdog and the telemetry task's stop handle.
// Registered once as SharedVpn (shared_state.hpp); the lock may be held
// across service requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.hpp"

namespace vorlix {

class VpnIpcClient;

enum class VpnState : std::uint8_t {
  Disconnected,
  Connecting,
  AuthPending,
  Finalizing,  // tunnel up, not yet ready
  Connected,
  Reconnecting,
  Error,
};

// "disconnected", "connecting", "auth_pending", "finalizing", "connected",
// "reconnecting", "error".
std::string_view vpn_state_name(VpnState state);

using WebAuthHandler = std::function<void(const std::string& url)>;

class VpnManager {
 public:
  // In state disconnected, with a new pipe client (no pipe opened yet).
  VpnManager();
  // With a given pipe client (tests point it at their own service).
  explicit VpnManager(std::shared_ptr<VpnIpcClient> ipc);

  // Fires to stop the running telemetry task.
  std::optional<zv::async::OneShotSender<std::monostate>> telemetry_stop;
  std::optional<std::string> vpn_ip;
  std::optional<std::string> last_error;
  std::shared_ptr<VpnIpcClient> ipc;  // never replaced; tasks keep copies
  std::shared_ptr<const WebAuthHandler> web_auth_handler;
  std::optional<zv::async::TaskHandle> connect_watchdog_handle;
  bool disconnect_requested = false;
  VpnState state = VpnState::Disconnected;
};

}  // namespace vorlix
