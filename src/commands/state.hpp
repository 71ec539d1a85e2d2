// The core's state command: which screen the page shows now.
#pragma once

#include <memory>

#include "src/auth/auth.hpp"
#include "src/commands/args.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

// {"user":null} without a signed-in user; with one, screen "dashboard" and
// the user's apps while the VPN is connected, else screen "preflight".
// Takes the VPN manager's lock, then (after releasing it) the sign-in lock.
zv::async::Task<CommandResult> get_state(std::shared_ptr<auth::SharedAuth> auth,
                                         std::shared_ptr<vpn::SharedVpn> vpn);

}  // namespace vorlix::commands
