// The two pieces the setup hook puts in place besides the window and tray:
// the web-authentication handler the VPN event consumer calls when the
// service asks for a browser step, and the one-shot public-address fetch.
// Log target: "zarn_vorlix_lib".
//
//   co_await install_web_auth_handler(app, vpn);   // setup, on the main thread
//   zv::async::spawn(fetch_wan_ip(wan_ip, options)); // setup, detached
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

// Where and how the public address is asked for.
struct WanIpFetchOptions {
  std::string url;  // the public-address service, https://{backend}/wan-ip
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
  std::string extra_ca_pem;  // tests only
};

// The deployment's public-address service.
std::string default_wan_ip_url();

// One GET of the public-address service; a usable answer replaces the
// cache's text and is logged "[ipc] WAN IP: {ip}". Every other ending is
// silent and leaves the cache as it was. No retry.
zv::async::Task<void> fetch_wan_ip(std::shared_ptr<state::SharedWanIp> cache,
                                   WanIpFetchOptions options);

}  // namespace vorlix::app
