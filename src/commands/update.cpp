/*
 * Forwards the page's update request to the support code with its app, VPN and run handles, and
 * gives that code's result back unchanged.
 */
#include "src/commands/update.hpp"

#include "src/support/update.hpp"

namespace vorlix::commands {

using namespace vorlix::vpn;

zv::async::Task<CommandResult> install_update(zv::shell::AppHandle app,
                                              std::shared_ptr<SharedVpn> vpn,
                                              std::shared_ptr<support::UpdateRuns> runs) {
  co_return co_await support::install_update(std::move(app), std::move(vpn), std::move(runs));
}

}  // namespace vorlix::commands
