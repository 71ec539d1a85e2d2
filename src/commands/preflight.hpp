// The preflight commands of the page.
#pragma once

#include <memory>

#include "base/async.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/commands/args.hpp"
#include "src/state/brand.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

// Where one application's preflight runs take turns, registered with
// Builder::manage beside the flow whose machine they move.
struct PreflightTurn {
  zv::async::AsyncMutex mutex;
};

// Drives flow:preflight through the checks; always answers null. One run at
// a time per `turn`: a second call waits (suspended, holding no thread) until
// the first has ended, then runs, so the machine never takes the steps of
// two runs interleaved.
zv::async::Task<CommandResult> preflight_run(zv::shell::AppHandle app,
                                             std::shared_ptr<auth::SharedAuth> auth,
                                             std::shared_ptr<vpn::SharedVpn> vpn,
                                             std::shared_ptr<const vpn::CcdClient> ccd,
                                             std::shared_ptr<const state::BrandConfig> brand,
                                             std::shared_ptr<PreflightTurn> turn);
// The checks as a list, without touching flow:preflight.
zv::async::Task<CommandResult> preflight(std::shared_ptr<auth::SharedAuth> auth,
                                         std::shared_ptr<vpn::SharedVpn> vpn,
                                         std::shared_ptr<const vpn::CcdClient> ccd,
                                         std::shared_ptr<const state::BrandConfig> brand);

}  // namespace vorlix::commands
