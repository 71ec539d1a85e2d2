/*
 * Adapts the sign-in functions to the page's reply type: each command moves its handles into the
 * function of the same name, awaits it and answers with JSON. Only starting a sign-in can pass on
 * an error text; cancelling and signing out answer null once the awaited call has returned.
 */
#include "src/commands/auth.hpp"

#include "src/auth/login.hpp"
#include "src/auth/logout.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

using namespace vorlix::state;
using namespace vorlix::auth;
using namespace vorlix::vpn;

zv::async::Task<CommandResult> auth_begin_login(zv::shell::AppHandle app,
                                                std::shared_ptr<SharedAuth> auth,
                                                std::optional<std::string> email) {
  // Qualified because this command has the same name: an unqualified call would find the command
  // itself.
  auto started = co_await auth::auth_begin_login(std::move(app), std::move(auth), std::move(email));
  CommandResult result = started.ok() ? CommandResult(OrderedJson(*started))
                                      : CommandResult(std::move(started).take_error());
  co_return result;
}

zv::async::Task<CommandResult> auth_cancel_login(zv::shell::AppHandle app,
                                                 std::shared_ptr<SharedAuth> auth) {
  co_await auth::auth_cancel_login(std::move(app), std::move(auth));
  CommandResult result = OrderedJson(nullptr);
  co_return result;
}

zv::async::Task<CommandResult> logout(zv::shell::AppHandle app, std::shared_ptr<SharedAuth> auth,
                                      std::shared_ptr<SharedVpn> vpn) {
  // A named step, not a temporary inside the co_await: g++ 12 destroys a
  // lambda-made std::function temporary there twice, releasing `vpn` once
  // too often.
  VpnDisconnect disconnect = [vpn = std::move(vpn)] { return disconnect_shared_vpn(vpn); };
  // The callback now holds `vpn`, so the VPN manager lives at least as long as the callback does.
  co_await auth::logout(std::move(app), std::move(auth), std::move(disconnect));
  CommandResult result = OrderedJson(nullptr);
  co_return result;
}

}  // namespace vorlix::commands
