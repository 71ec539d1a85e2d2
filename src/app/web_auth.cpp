/*
 * Passes the service's request for a browser step on to the system browser.
 * install_web_auth_handler stores a callback in the VPN manager; called with an address, it
 * reports the waiting step to the VPN flow, checks the address and opens it. Failures are logged
 * and go no further, so the caller gets no sign of them.
 */
#include "src/app/web_auth.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/url.hpp"
#include "shell/plugins/opener.hpp"
#include "src/app/lib.hpp"
#include "src/state/flow.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::app {

using namespace vorlix::state;
using namespace vorlix::vpn;

zv::async::Task<void> install_web_auth_handler(zv::shell::AppHandle app,
                                               std::shared_ptr<SharedVpn> vpn) {
  // The pointee is const, so a stored handler is not altered in place; a new one replaces the
  // whole pointer.
  auto handler = std::make_shared<const WebAuthHandler>(
      [app](const std::string& url) { open_web_auth_url(app, url); });
  auto locked = co_await vpn->lock();
  locked->web_auth_handler = std::move(handler);
}

void open_web_auth_url(const zv::shell::AppHandle& app, const std::string& url) {
  zv::log::info(kLibTarget, "[vpn] WebAuth URL received, opening in system browser");
  // The flow learns of the step before the address is looked at: a refused
  // address still shows the user that the service waits for a browser.
  flow::orchestrator(app)->transition_vpn(vpn_flow::AuthPending{url});

  auto parsed = zv::url::Url::parse(url);
  if (!parsed.ok()) {
    zv::log::warn(kLibTarget, "[vpn] WebAuth URL parse failed: {}", parsed.error());
    return;
  }
  if (parsed->scheme() != "https") {
    zv::log::warn(kLibTarget, "[vpn] WebAuth URL rejected (non-HTTPS scheme): {}",
                  parsed->scheme());
    return;
  }
  // Opens the parsed form, so the address that passed the scheme check is the one handed over.
  if (auto opened = zv::shell::plugins::open_private_with_system(app, parsed->href());
      !opened.ok()) {
    zv::log::warn(kLibTarget,
                  "[vpn] WebAuth system-browser open failed ({}) — openvpn3 will time out at "
                  "server-side auth_pending",
                  opened.error());
  }
}

}  // namespace vorlix::app
