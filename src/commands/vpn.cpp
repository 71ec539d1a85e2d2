#include "src/commands/vpn.hpp"

#include "src/commands/not_available.hpp"

namespace vorlix::commands {

zv::async::Task<CommandResult> vpn_connect(zv::shell::AppHandle, std::shared_ptr<SharedAuth>,
                                           std::shared_ptr<SharedVpn>,
                                           std::shared_ptr<const CcdClient>,
                                           std::shared_ptr<const BrandConfig>,
                                           std::shared_ptr<SharedWanIp>,
                                           std::shared_ptr<SharedTelemetry>) {
  co_return not_available("vpn_connect");
}

zv::async::Task<CommandResult> vpn_disconnect(zv::shell::AppHandle, std::shared_ptr<SharedVpn>) {
  co_return not_available("vpn_disconnect");
}

zv::async::Task<CommandResult> get_stats(std::shared_ptr<SharedVpn>) {
  co_return not_available("get_stats");
}

zv::async::Task<CommandResult> get_ping(std::shared_ptr<SharedVpn>) {
  co_return not_available("get_ping");
}

}  // namespace vorlix::commands
