/*
 * Chooses the page's screen from two copies, the VPN state and the user, each taken under its own
 * lock. The locks are never held together, so the two may come from slightly different moments.
 */
#include "src/commands/state.hpp"

#include "src/state/state_change.hpp"

namespace vorlix::commands {

using namespace vorlix::state;
using namespace vorlix::auth;
using namespace vorlix::vpn;

zv::async::Task<CommandResult> get_state(std::shared_ptr<SharedAuth> auth,
                                         std::shared_ptr<SharedVpn> vpn) {
  std::string state;
  {
    auto locked = co_await vpn->lock();
    state = std::string(vpn_state_name(locked->state()));
  }
  std::optional<UserInfo> user;
  {
    auto locked = co_await auth->lock();
    user = locked->user;
  }
  StateChange change;
  if (!user) {
    change.user = nullptr;
  } else if (state == "connected") {
    change.screen = "dashboard";
    // Must come before the next line, which moves the user away.
    change.apps = build_app_list(*user);
    change.user = std::move(*user);
  } else {
    // Tunnel up but not ready (finalizing) or reconnecting still count as not connected.
    change.screen = "preflight";
    change.user = std::move(*user);
  }
  co_return to_json(change);
}

}  // namespace vorlix::commands
