#include "base/log.hpp"
#include "src/app/flow.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix {

zv::async::Task<zv::Status> disconnect_vpn(VpnManager& vpn) {
  zv::Status result;
  if (vpn.state == VpnState::Disconnected) co_return result;
  if (vpn.telemetry_stop) {
    auto stop = std::move(*vpn.telemetry_stop);
    vpn.telemetry_stop.reset();
    stop.send({});
  }
  flow::orchestrator().transition_vpn(vpn_flow::Disconnecting{});
  vpn.disconnect_requested = true;
  if (vpn.connect_watchdog_handle) {
    vpn.connect_watchdog_handle->abort();
    vpn.connect_watchdog_handle.reset();
  }
  const std::shared_ptr<VpnIpcClient> ipc = vpn.ipc;
  const bool connected = co_await ipc->is_connected();
  if (connected) {
    ServiceReply reply = co_await ipc->request_disconnect();
    if (!reply.ok) {
      std::string error = reply.error.value_or("Disconnect refused");
      zv::log::warn("zarn_vorlix_lib::vpn", "[vpn] Service disconnect refused: {}", error);
      result = zv::err(std::move(error));
      co_return result;
    }
  }
  vpn.state = VpnState::Disconnected;
  vpn.vpn_ip.reset();
  flow::orchestrator().transition_vpn(vpn_flow::Disconnected{});
  co_return result;
}

}  // namespace vorlix
