// The preflight commands of the page.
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

// Drives flow:preflight through the checks; always answers null. One run at
// a time: a second call waits until the first has ended, then runs.
zv::async::Task<CommandResult> preflight_run(zv::shell::AppHandle app,
                                             std::shared_ptr<auth::SharedAuth> auth,
                                             std::shared_ptr<vpn::SharedVpn> vpn,
                                             std::shared_ptr<const vpn::CcdClient> ccd,
                                             std::shared_ptr<const state::BrandConfig> brand);
// The checks as a list, without touching flow:preflight.
zv::async::Task<CommandResult> preflight(std::shared_ptr<auth::SharedAuth> auth,
                                         std::shared_ptr<vpn::SharedVpn> vpn,
                                         std::shared_ptr<const vpn::CcdClient> ccd,
                                         std::shared_ptr<const state::BrandConfig> brand);

}  // namespace vorlix::commands
