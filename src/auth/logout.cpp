/*
 * Ends the session locally and at the provider. The ID token authorises both provider logouts, the
 * direct request and the browser page, and the refresh token is needed for its own revocation, so
 * all of them are read before clear_session runs. Failures on the way are logged and passed over,
 * so an unreachable provider does not keep the user signed in locally. The page event and the flow
 * transition come last, after the local state has been cleared.
 */
#include "src/auth/logout.hpp"

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "shell/plugins/opener.hpp"
#include "src/state/flow.hpp"
#include "src/state/state_change.hpp"

namespace vorlix::auth {

using namespace vorlix::state;
namespace {

constexpr std::string_view kAuthTarget = "zarn_vorlix_lib::auth";
constexpr std::string_view kCommandTarget = "zarn_vorlix_lib::commands::auth";

// Parameters are taken by value so that the coroutine owns them across its suspension. The send
// itself runs as a blocking job, and the body limit bounds what a provider's answer can take up.
zv::async::Task<zv::http::Outcome> post_form(zv::http::Client client, std::string url,
                                             zv::url::Pairs fields) {
  zv::http::Request request = zv::http::Request::post(std::move(url));
  request.form(fields);
  request.limit(kIdpBodyLimit);
  auto send = [client = std::move(client), request = std::move(request)] {
    return client.send(request);
  };
  zv::http::Outcome outcome = co_await zv::async::run_blocking_result(std::move(send));
  co_return outcome;
}

}  // namespace

std::optional<std::string> build_logout_url(const AuthGuard& auth) {
  if (!auth->id_token) return std::nullopt;
  using zv::url::form_urlencode_component;
  // Values are form-encoded so that reserved characters cannot split the query: "a:b/c" becomes
  // "a%3Ab%2Fc". The base address goes in as it stands.
  return auth->oidc_base + "/logout?id_token_hint=" + form_urlencode_component(*auth->id_token) +
         "&client_id=" + form_urlencode_component(auth->keycloak.clientId) +
         "&post_logout_redirect_uri=" + form_urlencode_component(auth->post_logout_redirect);
}

zv::async::Task<void> logout(zv::shell::AppHandle app, std::shared_ptr<SharedAuth> shared,
                             VpnDisconnect disconnect_vpn) {
  zv::log::info(kCommandTarget, "[auth] Logout");
  // Awaited before the authentication lock is taken, so a slow disconnect does not hold up other
  // users of that lock.
  zv::Status down = co_await disconnect_vpn();
  if (!down.ok())
    zv::log::warn(kCommandTarget, "[auth] VPN disconnect during logout failed: {} — proceeding",
                  down.error());

  std::optional<std::string> logout_url;
  std::shared_ptr<FlowOrchestrator> flow;
  {
    auto auth = co_await shared->lock();
    // Built now because the ID token is gone by the time the browser is opened. The flow pointer
    // is copied for the same kind of late use, without the lock.
    logout_url = build_logout_url(auth);
    flow = auth->flow;
  }
  {
    auto auth = co_await shared->lock();
    // From here to clear_session the lock is held, across both provider calls, so no sign-in can
    // store new tokens that the clearing would then wipe.
    auth->session_active = false;
    auth->login_in_progress = false;  // a running attempt is no longer current
    if (auth->login_cancel) {
      auto cancel = std::move(*auth->login_cancel);
      auth->login_cancel.reset();
      cancel.send({});
    }
    if (auth->id_token) {
      zv::url::Pairs fields = {{"id_token_hint", *auth->id_token},
                               {"client_id", auth->keycloak.clientId}};
      zv::http::Outcome answer =
          co_await post_form(auth->http, auth->oidc_base + "/logout", std::move(fields));
      // ok() says only that an HTTP answer arrived; whether the provider agreed is in the status.
      // None of the three results stops the steps that follow.
      if (!answer.ok())
        zv::log::warn(kAuthTarget, "[auth] Keycloak logout failed: {}", answer.failure().message);
      else if (answer->is_success())
        zv::log::info(kAuthTarget, "[auth] Keycloak session invalidated");
      else  // a refused or failed logout leaves the provider session in place
        zv::log::warn(kAuthTarget, "[auth] Keycloak logout returned {}",
                      zv::http::status_text(answer->status));
    }
    // Independent of the logout request above: it is tried even if that one failed or was skipped
    // for want of an ID token.
    if (auth->refresh_token) {
      zv::url::Pairs fields = {{"token", *auth->refresh_token},
                               {"token_type_hint", "refresh_token"},
                               {"client_id", auth->keycloak.clientId}};
      zv::http::Outcome answer =
          co_await post_form(auth->http, auth->oidc_base + "/revoke", std::move(fields));
      if (!answer.ok())
        zv::log::warn(kAuthTarget, "[auth] Token revocation failed: {}", answer.failure().message);
      else if (answer->is_success())
        zv::log::info(kAuthTarget, "[auth] Refresh token revoked");
      else
        zv::log::warn(kAuthTarget, "[auth] Token revocation returned {}",
                      zv::http::status_text(answer->status));
    }
    clear_session(auth);
  }

  if (logout_url) {
    // Uses the address saved earlier and runs without the lock.
    zv::Status opened = zv::shell::plugins::open_private_with_system(app, *logout_url);
    if (!opened.ok())
      zv::log::warn(kCommandTarget,
                    "[auth] opener.open_url(logout) failed: {} — local tokens already cleared",
                    opened.error());
    else
      zv::log::info(kCommandTarget, "[auth] system-browser logout dispatched");
  }
  emit_state_change(
      app,
      StateChange{
          .screen = "login", .user = nullptr, .apps = std::vector<AppEntry>{}, .error = nullptr});
  flow->transition_auth(auth_flow::LoggedOut{});
}

}  // namespace vorlix::auth
