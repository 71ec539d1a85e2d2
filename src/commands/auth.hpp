// The sign-in commands of the page.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/commands/args.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

// Starts a browser sign-in; `email` is a login hint (absent: none). Returns
// the authorisation address.
zv::async::Task<CommandResult> auth_begin_login(zv::shell::AppHandle app,
                                                std::shared_ptr<auth::SharedAuth> auth,
                                                std::optional<std::string> email);
zv::async::Task<CommandResult> auth_cancel_login(zv::shell::AppHandle app,
                                                 std::shared_ptr<auth::SharedAuth> auth);
zv::async::Task<CommandResult> logout(zv::shell::AppHandle app,
                                      std::shared_ptr<auth::SharedAuth> auth,
                                      std::shared_ptr<vpn::SharedVpn> vpn);

}  // namespace vorlix::commands
