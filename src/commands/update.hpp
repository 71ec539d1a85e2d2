// The update installation.
#pragma once

#include <memory>

#include "shell/app.hpp"
#include "src/commands/args.hpp"
#include "src/state/shared_state.hpp"
#include "src/support/update.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

// Takes its handles by value, so the task keeps its shares while suspended; the reply or error
// text is the one the support code gives.
zv::async::Task<CommandResult> install_update(zv::shell::AppHandle app,
                                              std::shared_ptr<vpn::SharedVpn> vpn,
                                              std::shared_ptr<support::UpdateRuns> runs);

}  // namespace vorlix::commands
