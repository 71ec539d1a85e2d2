// Signing out everywhere: the tunnel, the provider's session, the refresh
// token, the local tokens and the browser's own session at the provider.
// Every step after the start is best effort; the command never fails.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/state/shared_state.hpp"

namespace vorlix::auth {

// "{oidc_base}/logout?id_token_hint=…&client_id=…&post_logout_redirect_uri=…"
// (values form-encoded); none without an ID token.
std::optional<std::string> build_logout_url(const AuthGuard& auth);

// In this order: the tunnel down (`disconnect_vpn`, under the VPN lock),
// auth lock (address), auth lock (flags, provider logout, revocation, clear),
// browser, sign-in screen, logged_out.
zv::async::Task<void> logout(zv::shell::AppHandle app, std::shared_ptr<SharedAuth> auth,
                             VpnDisconnect disconnect_vpn);

}  // namespace vorlix::auth
