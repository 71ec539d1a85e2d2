// The connection commands of the page.
#pragma once

#include <memory>

#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/commands/args.hpp"
#include "src/state/brand.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

zv::async::Task<CommandResult> vpn_connect(
    zv::shell::AppHandle app, std::shared_ptr<SharedAuth> auth, std::shared_ptr<SharedVpn> vpn,
    std::shared_ptr<const CcdClient> ccd, std::shared_ptr<const BrandConfig> brand,
    std::shared_ptr<SharedWanIp> wan_ip, std::shared_ptr<SharedTelemetry> telemetry);
zv::async::Task<CommandResult> vpn_disconnect(zv::shell::AppHandle app,
                                              std::shared_ptr<SharedVpn> vpn);
// VpnStats, or null when there is nothing to report.
zv::async::Task<CommandResult> get_stats(std::shared_ptr<SharedVpn> vpn);
// {"latencyMs": n}, or null.
zv::async::Task<CommandResult> get_ping(std::shared_ptr<SharedVpn> vpn);

}  // namespace vorlix::commands
