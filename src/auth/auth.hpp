// The sign-in state: identity-provider settings, the HTTP client for every
// identity-provider request, the tokens, the verified user, the key-set cache
// and the sign-in flags. Lives in memory only; one per application, registered
// with Builder::manage as SharedAuth, behind that asynchronous lock
// (shared_state.hpp). The key-set cache has a lock of its own, taken only by
// code that holds the manager's (the key-set functions take AuthGuard): the
// manager's lock first, the cache's second, never the other way round.
//
// Every operation in src/auth that needs the manager's lock (the sign-in
// fields, the key-set verification) takes the held guard (AuthGuard) as its
// parameter, so it cannot be called without the lock. The lock is an
// AsyncMutex taken by co_await, which clang's thread-safety analysis cannot
// follow: the parameter is the compile-time check. A coroutine handed the
// guard by reference is awaited while the guard is held (base/async.hpp).
//
// Returns in src/auth: what can fail gives zv::Result<T> (zv::Status without
// a value), inside zv::async::Task when it waits; callers branch on its code
// (Network, SessionCleared), never on its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "base/http.hpp"
#include "base/redact.hpp"
#include "base/result.hpp"
#include "src/auth/auth_records.hpp"
#include "src/state/brand.hpp"
#include "src/state/shared_state.hpp"
#include "src/state/user.hpp"

namespace vorlix::state {
class FlowOrchestrator;
}  // namespace vorlix::state

namespace vorlix::auth {

// The realm's signing keys as last fetched (ages on the monotonic clock).
struct JwksCache {
  std::vector<JwksKey> keys;
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_attempt;
};

// The cache behind its own lock, shared by handle.
struct JwksCacheCell {
  zv::async::AsyncMutex mutex;
  JwksCache cache;  // guarded by mutex
};

// Clocks the sign-in state reads; tests replace them.
struct AuthClocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

// The token watcher's timing. The defaults are the production values; tests
// and a test build's setting (ZV_TEST_REFRESH, see run.cpp) shorten them.
struct RefreshDurations {
  // A token with less than this left is refreshed.
  std::chrono::milliseconds margin{60'000};
  // Between the watcher's cycles, and the unit of its back-off after
  // transport failures.
  std::chrono::milliseconds wait{30'000};
};

// Brings the tunnel down when a session ends (sign-out, a refused refresh, a
// revoked VPN permission): takes the VPN manager's lock, runs disconnect_vpn,
// releases the lock; success or its error text. The sign-in knows nothing of
// the VPN: the layer above both hands this in (the setup hook to the token
// watcher, the logout command to logout), made from disconnect_shared_vpn.
using VpnDisconnect = std::function<zv::async::Task<zv::Status>()>;

// The most an identity-provider answer (key set, token, refresh, logout,
// revocation) may hold; a longer one fails as the request's transport error.
inline constexpr std::size_t kIdpBodyLimit = 1024 * 1024;

struct AuthOptions {
  // Every identity-provider request: 5 s to connect, 15 s in all, https only.
  zv::http::ClientOptions http{std::chrono::seconds(5), std::chrono::seconds(15), true, {}};
  AuthClocks clocks;
  RefreshDurations refresh;
};

class AuthManager {
 public:
  // Cannot fail: an HTTP client that cannot be built with its settings is
  // replaced by one that refuses every request (logged as an error), never by
  // one without the https restriction.
  //
  // `flow` is the orchestrator whose sign-in machine the sign-in, the
  // refresh and the sign-out move; std::invalid_argument without one.
  AuthManager(state::KeycloakConfig keycloak, std::shared_ptr<state::FlowOrchestrator> flow,
              AuthOptions options = {});

  // Read-only after construction.
  state::KeycloakConfig keycloak;
  std::string oidc_base;             // url + "/realms/" + realm + "/protocol/openid-connect"
  std::string post_logout_redirect;  // redirectUri
  std::string issuer;                // url + "/realms/" + realm
  zv::http::Client http;
  std::shared_ptr<JwksCacheCell> jwks;
  RefreshDurations refresh;
  std::shared_ptr<state::FlowOrchestrator> flow;  // never null

  // Changed by the sign-in flows, always under the caller's lock.
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<state::UserInfo> user;
  std::optional<std::uint64_t> expires_at;  // Unix milliseconds
  bool session_active = false;
  bool login_in_progress = false;
  std::uint32_t refresh_failures = 0;
  // Stops the loopback listener of the running sign-in.
  std::optional<zv::async::OneShotSender<std::monostate>> login_cancel;
  // Number of the latest sign-in attempt; the running one while
  // login_in_progress. A completion task whose number is no longer the
  // running one leaves everything alone.
  std::uint64_t login_attempt = 0;
  // Called once a sign-in the user started has completed and been announced
  // (never by a token refresh): the setup hook brings the window back in
  // front of the browser with it.
  std::shared_ptr<const std::function<void()>> on_signed_in;

  AuthClocks clocks;
};

// An application's AuthManager behind its lock (shared_state.hpp).
using SharedAuth = state::Locked<AuthManager>;
// The manager's lock, held.
using AuthGuard = SharedAuth::Guard;

// Forgets tokens, user and expiry; flags, failures, login_cancel and the
// key-set cache stay.
void clear_session(AuthGuard& auth);

// The unverified payload of a compact JWT (exactly three parts, strict
// base64url, any JSON value).
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token);

// The `acr` of the held access token when it is a string holding 0..255.
std::optional<std::uint8_t> current_acr(const AuthGuard& auth);

// The support screen's view of the sign-in.
struct AuthDiag {
  std::string keycloak_url;
  std::string realm;
  std::string client_id;
  std::string redirect_uri;
  std::string expected_issuer;
  bool authenticated = false;
  bool has_refresh_token = false;
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::uint64_t> iat;
  std::optional<std::uint64_t> exp;
  std::optional<std::string> iss;
  std::optional<std::string> azp;
  std::optional<std::uint64_t> jwt_lifetime_seconds;
  std::optional<std::uint64_t> group_count;
};
AuthDiag build_auth_diag(const AuthGuard& auth);
// The fifteen keys in their order, absent values as null.
void to_json(nlohmann::ordered_json& out, const AuthDiag& diag);

// The one masking rule for e-mail addresses in log lines (base/redact).
using zv::mask_email;

// Verifies an access token against the realm's key set, fetching the set when
// the cache asks for it.
zv::async::Task<zv::Result<state::UserInfo>> verify_with_cached_jwks(AuthGuard& auth,
                                                                     std::string token);
// Brings the key-set cache up to date as far as the attempt gap and the
// identity provider allow.
zv::async::Task<zv::Status> refresh_jwks(AuthGuard& auth);
// Fetches the key set when the next verification would fetch it anyway (none
// held, or held an hour), so that it is in place when a sign-in's tokens
// arrive; the connection it opened to the provider stays for the code
// exchange. A failed fetch leaves the attempt gap as it was, so the
// verification still tries for itself.
zv::async::Task<void> prefetch_jwks(AuthGuard& auth);
// Checks one token, split and its header read, against the given keys.
struct CompactJwt;
zv::Result<state::UserInfo> verify_jwt_with_jwks(const AuthManager& auth, const CompactJwt& token,
                                                 const std::vector<JwksKey>& keys);

}  // namespace vorlix::auth
