// Brand, version, remote desktop and web applications.
#pragma once

#include <memory>
#include <string>

#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/commands/args.hpp"
#include "src/state/brand.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

// Replies with the brand configuration as JSON, or with the serialiser's error text.
zv::async::Task<CommandResult> get_brand(std::shared_ptr<const state::BrandConfig> brand);
// Replies with the version the shell reports for the application.
zv::async::Task<CommandResult> get_version(zv::shell::AppHandle app);
// The handles and `target` are taken by value, so the coroutine owns them while it is suspended.
zv::async::Task<CommandResult> launch_rdp(std::shared_ptr<auth::SharedAuth> auth,
                                          std::shared_ptr<vpn::SharedVpn> vpn,
                                          std::shared_ptr<const state::BrandConfig> brand,
                                          std::string target);
// Gives back the outcome of the support function of the same name, error text included.
zv::async::Task<CommandResult> open_external(zv::shell::AppHandle app,
                                             std::shared_ptr<auth::SharedAuth> auth,
                                             std::string url);

}  // namespace vorlix::commands
