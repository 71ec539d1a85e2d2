// Keeping a signed-in user signed in: the refresh-token grant, and the token
// watcher that refreshes shortly before the access token expires.
//
// Rules:
// - refresh_tokens skips the request while the held token has more than the
//   margin (a minute) left (strict: exactly the margin left sends). After the backend
//   refused a token (HTTP 401) use refresh_tokens_forced, which sends unless
//   another holder of the lock has replaced that token meanwhile.
// - A status outside 200..299 ends the session ("Sitzung abgelaufen"), except
//   500..599, which is the provider's own trouble and counts like a transport
//   failure (tokens kept, back-off), so an outage cuts no tunnels.
// - Around every request the sign-in flow goes authenticated -> refreshing ->
//   authenticated with the expiry then held. When the session was cleared it
//   stays at refreshing: the caller brings the tunnel down and then calls
//   announce_session_expired, which requests logged_out.
//
// Error texts: "No refresh token", "token_refresh_network_error" (code
// Network: tokens kept, try again after the back-off), "Sitzung abgelaufen"
// and "Token-Verifizierung fehlgeschlagen" (code SessionCleared: the tokens
// are gone), "Invalid refresh response: {}".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/state/shared_state.hpp"

namespace vorlix::auth {

// The refresh ended the session: its tokens are gone, the user signs in anew.
inline constexpr zv::Code SessionCleared =
    zv::Code::make<struct SessionClearedTag>("SessionCleared");

inline constexpr std::string_view kSessionExpired = "Sitzung abgelaufen";
inline constexpr std::string_view kVerificationFailed = "Token-Verifizierung fehlgeschlagen";

// The guard is held from before the call until it returns.
zv::async::Task<zv::Result<state::UserInfo>> refresh_tokens(AuthGuard& auth);
zv::async::Task<zv::Result<state::UserInfo>> refresh_tokens_forced(
    AuthGuard& auth, std::string refused_access_token);

// The sign-in screen with "Sitzung abgelaufen. Bitte neu anmelden.", then
// the sign-in flow to logged_out: for every end of a session that a refused
// refresh caused. `flow` is the sign-in manager's. Hold no lock that a page
// command needs.
void announce_session_expired(const zv::shell::AppHandle& app, state::FlowOrchestrator& flow);

// The wait after the n-th transport failure in a row: 30 s × 2^min(n−1, 4),
// at most 300 s; with another unit, unit × 2^min(n−1, 4), at most ten units.
std::chrono::seconds refresh_backoff(std::uint32_t failures);
std::chrono::milliseconds refresh_backoff(std::uint32_t failures, std::chrono::milliseconds unit);

// The token watcher's timing from a test build's setting: "wait=S,margin=S"
// in whole seconds, each at least 1, either may be left out (production value).
zv::Result<RefreshDurations> parse_refresh_durations(std::string_view text);

// One cycle of the token watcher; gives the wait before the next one.
// `disconnect_vpn` brings the tunnel down when the session ended or the VPN
// permission was revoked.
zv::async::Task<zv::async::Duration> run_refresh_cycle(zv::shell::AppHandle app,
                                                       std::shared_ptr<SharedAuth> auth,
                                                       VpnDisconnect disconnect_vpn);
// The token watcher: 30 s (the held durations' wait), then cycles, each
// followed by the wait it gives.
// Never returns.
zv::async::Task<void> background_refresh_loop(zv::shell::AppHandle app,
                                              std::shared_ptr<SharedAuth> auth,
                                              VpnDisconnect disconnect_vpn);

}  // namespace vorlix::auth
