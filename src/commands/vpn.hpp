// The connection commands of the page.
#pragma once

#include <memory>

#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/commands/args.hpp"
#include "src/state/brand.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/public_address.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

// The state arrives as shared_ptr by value, so the coroutine's own parameter copies keep each
// object alive while the task is suspended; with references, a caller that returned early could
// leave them dangling. The client and the brand are const here because the command may read but
// not replace them.
zv::async::Task<CommandResult> vpn_connect(zv::shell::AppHandle app,
                                           std::shared_ptr<auth::SharedAuth> auth,
                                           std::shared_ptr<vpn::SharedVpn> vpn,
                                           std::shared_ptr<const vpn::CcdClient> ccd,
                                           std::shared_ptr<const state::BrandConfig> brand,
                                           std::shared_ptr<vpn::SharedWanIp> wan_ip,
                                           std::shared_ptr<vpn::SharedTelemetry> telemetry);
// Needs no sign-in, brand or address state, so it can be called with just the application handle
// and the connection state.
zv::async::Task<CommandResult> vpn_disconnect(zv::shell::AppHandle app,
                                              std::shared_ptr<vpn::SharedVpn> vpn);
// VpnStats, or null when there is nothing to report.
zv::async::Task<CommandResult> get_stats(std::shared_ptr<vpn::SharedVpn> vpn);
// {"latencyMs": n}, or null.
zv::async::Task<CommandResult> get_ping(std::shared_ptr<vpn::SharedVpn> vpn);

}  // namespace vorlix::commands
