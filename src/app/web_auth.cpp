#include "src/app/web_auth.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/url.hpp"
#include "shell/plugins/opener.hpp"
#include "src/app/lib.hpp"
#include "src/state/flow.hpp"
#include "src/vpn/telemetry.hpp"

namespace vorlix::app {

using namespace vorlix::state;
using namespace vorlix::vpn;

zv::async::Task<void> install_web_auth_handler(zv::shell::AppHandle app,
                                               std::shared_ptr<SharedVpn> vpn) {
  auto handler = std::make_shared<const WebAuthHandler>(
      [app](const std::string& url) { open_web_auth_url(app, url); });
  auto locked = co_await vpn->lock();
  locked->web_auth_handler = std::move(handler);
}

void open_web_auth_url(const zv::shell::AppHandle& app, const std::string& url) {
  zv::log::info(kLibTarget, "[vpn] WebAuth URL received, opening in system browser");
  // The flow learns of the step before the address is looked at: a refused
  // address still shows the user that the service waits for a browser.
  flow::orchestrator().transition_vpn(vpn_flow::AuthPending{url});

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
  if (auto opened = zv::shell::plugins::open_private_with_system(app, parsed->href());
      !opened.ok()) {
    zv::log::warn(kLibTarget,
                  "[vpn] WebAuth system-browser open failed ({}) — openvpn3 will time out at "
                  "server-side auth_pending",
                  opened.error());
  }
}

std::string default_wan_ip_url() { return std::string(kWanIpUrl); }

zv::async::Task<void> fetch_wan_ip(std::shared_ptr<SharedWanIp> cache, WanIpFetchOptions options) {
  auto job = [options] {
    return fetch_wan_ip_value(
        {options.url, options.extra_ca_pem},
        {.connect_timeout = options.connect_timeout, .total_timeout = options.total_timeout});
  };
  auto fetched = co_await zv::async::run_blocking(std::move(job));
  if (!fetched.ok() || !fetched.value()) co_return;
  const std::string address = std::move(*fetched.value());
  zv::log::info(kLibTarget, "[ipc] WAN IP: {}", address);
  auto locked = co_await cache->lock();
  locked->address = address;
}

}  // namespace vorlix::app
