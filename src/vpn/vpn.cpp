#include "src/vpn/vpn.hpp"

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"

namespace vorlix {

std::string_view vpn_state_name(VpnState state) {
  static constexpr std::string_view kNames[] = {"disconnected", "connecting", "auth_pending",
                                                "finalizing",   "connected",  "reconnecting",
                                                "error"};
  return kNames[static_cast<std::size_t>(state)];
}

VpnManager::VpnManager() : VpnManager(std::make_shared<VpnIpcClient>()) {}

VpnManager::VpnManager(std::shared_ptr<VpnIpcClient> client) : ipc(std::move(client)) {
  zv::log::info("zarn_vorlix_lib::vpn", "[vpn] VpnManager initialized (service pipe mode)");
}

}  // namespace vorlix
