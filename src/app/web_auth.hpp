// The web-authentication handler the setup hook puts in place besides the
// window and tray: what the VPN event consumer calls when the service asks
// for a browser step. Log target: "zarn_vorlix_lib".
//
//   co_await install_web_auth_handler(app, vpn);   // setup, on the main thread
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "shell/app.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::app {

// Stores a handler holding only `app` in the manager (replacing any earlier
// one). Holds the manager's lock just for the swap.
zv::async::Task<void> install_web_auth_handler(zv::shell::AppHandle app,
                                               std::shared_ptr<vpn::SharedVpn> vpn);

// The handler: moves the VPN flow to auth_pending with `url` exactly as
// received, then opens the parsed address in the system browser if, and only
// if, its scheme is https. Runs under the manager's lock (the event
// consumer's) and takes no shared lock itself.
void open_web_auth_url(const zv::shell::AppHandle& app, const std::string& url);

}  // namespace vorlix::app
