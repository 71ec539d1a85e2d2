/*
 * Answers small page requests by passing them to the brand, shell or support code and wrapping the
 * result as a command reply. Most of the commands own no logic and hand their handles on by move.
 * The last two, the security snapshot and the sign-in diagnosis, are declared with the other
 * support commands in diagnostics.hpp.
 */
#include "src/commands/misc.hpp"

#include "src/commands/diagnostics.hpp"
#include "src/support/rdp.hpp"
#include "src/support/security.hpp"
#include "src/support/web_apps.hpp"

namespace vorlix::commands {

using namespace vorlix::state;
using namespace vorlix::auth;
using namespace vorlix::vpn;

zv::async::Task<CommandResult> get_brand(std::shared_ptr<const BrandConfig> brand) {
  // The serialiser gives text, which is parsed again below so that the page receives structured
  // JSON and not a quoted string.
  auto text = serialize_brand_config(*brand);
  if (!text.ok()) co_return std::move(text).take_error();
  OrderedJson out = OrderedJson::parse(text.value());
  co_return out;
}

zv::async::Task<CommandResult> get_version(zv::shell::AppHandle app) {
  OrderedJson out = app.version();
  co_return out;
}

zv::async::Task<CommandResult> launch_rdp(std::shared_ptr<SharedAuth> auth,
                                          std::shared_ptr<SharedVpn> vpn,
                                          std::shared_ptr<const BrandConfig> brand,
                                          std::string target) {
  // Left at its defaults: the page chooses the target but none of the options.
  support::RdpOptions options;
  co_return co_await support::launch_rdp(std::move(auth), std::move(vpn), std::move(brand),
                                         std::move(target), std::move(options));
}

zv::async::Task<CommandResult> open_external(zv::shell::AppHandle app,
                                             std::shared_ptr<SharedAuth> auth, std::string url) {
  co_return co_await support::open_external(std::move(app), std::move(auth), std::move(url));
}

zv::async::Task<CommandResult> security_snapshot(std::shared_ptr<SharedAuth> auth,
                                                 std::shared_ptr<SharedVpn> vpn) {
  // There is no error branch: whatever the awaited call gives becomes the reply.
  OrderedJson out = co_await support::security_snapshot(std::move(auth), std::move(vpn));
  co_return out;
}

zv::async::Task<CommandResult> get_auth_diag(std::shared_ptr<SharedAuth> auth) {
  OrderedJson out = co_await support::auth_diag(std::move(auth));
  co_return out;
}

}  // namespace vorlix::commands
