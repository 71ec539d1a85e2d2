/*
 * Trades the stored refresh token for new tokens and runs the background loop that does so shortly
 * before expiry. The two public refresh coroutines differ in their skip test and share one request
 * path, which works on the locked auth state and keeps that lock across the network call. How an
 * attempt ends decides the session: network trouble and unreadable answers leave it standing,
 * while a refusal or a failed verification clears it. The loop calls one cycle after another, and
 * each cycle returns the wait before the next. A cycle takes the lock in short scopes and holds
 * none while it disconnects the VPN or informs the user interface.
 */
#include "src/auth/refresh.hpp"

#include <algorithm>
#include <charconv>

#include "base/http.hpp"
#include "base/log.hpp"
#include "src/auth/login.hpp"
#include "src/state/flow.hpp"
#include "src/state/state_change.hpp"

namespace vorlix::auth {

using namespace vorlix::state;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAuthTarget = "zarn_vorlix_lib::auth";
constexpr std::string_view kLoopTarget = "zarn_vorlix_lib";
constexpr std::string_view kNetworkError = "token_refresh_network_error";
constexpr std::string_view kVpnGroup = "vpn-access";

// No expiry becomes 0, and a value above the signed maximum is clamped to it, so the saturated
// UINT64_MAX that a refresh may store does not turn negative.
std::int64_t as_flow_ms(std::optional<std::uint64_t> ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ms.value_or(0), kMax));
}

// Precondition: `auth->user` holds a value. Both callers test it before they come here.
zv::Result<UserInfo> skipped(const AuthGuard& auth) {
  zv::log::info(kAuthTarget,
                "[auth] refresh_tokens: token already fresh from concurrent refresh, skipping");
  return copy_user_info(*auth->user);
}

// Back to authenticated with whatever expiry is held now.
// `flow` is null for a refresh that moves no flow.
void settle(const AuthGuard& auth, FlowOrchestrator* flow) {
  if (!flow) return;
  flow->transition_auth(auth_flow::Authenticated{auth->user ? auth->user->email : std::string(),
                                                 current_acr(auth), as_flow_ms(auth->expires_at)});
}

// A revoked VPN right leads to the preflight screen with an error text and sends no app list.
// Otherwise the app list is rebuilt from the new user, or sent empty when there is none.
void announce_refreshed(const zv::shell::AppHandle& app, const std::optional<UserInfo>& after,
                        bool revoked) {
  Patch<UserInfo> user = after ? Patch<UserInfo>(*after) : Patch<UserInfo>(nullptr);
  if (revoked) {
    emit_state_change(
        app, StateChange{.screen = "preflight",
                         .user = user,
                         .error = std::string("VPN-Berechtigung wurde entzogen. Bitte wenden Sie "
                                              "sich an Ihren Administrator.")});
  } else {
    emit_state_change(
        app, StateChange{.user = user,
                         .apps = after ? build_app_list(*after) : std::vector<AppEntry>{}});
  }
}

// The request and what it changes; the skip rules are the callers'.
zv::async::Task<zv::Result<UserInfo>> send_refresh(AuthGuard& auth) {
  zv::Result<UserInfo> result = zv::err("No refresh token");
  if (!auth->refresh_token) co_return result;
  const std::string refresh_token = *auth->refresh_token;
  zv::log::info(kAuthTarget, "[auth] Refreshing tokens");

  // The flow goes through refreshing only from authenticated.
  FlowOrchestrator* flow = auth->flow.get();
  // From any other state the pointer becomes null, which also turns the later `settle` calls into
  // no-ops, so a flow that is elsewhere is not pulled back to authenticated.
  if (!std::holds_alternative<auth_flow::Authenticated>(flow->snapshot().auth)) flow = nullptr;
  if (flow) {
    flow->transition_auth(
        auth_flow::Refreshing{auth->user ? auth->user->email : std::string(), current_acr(auth)});
  }

  zv::http::Request request = zv::http::Request::post(auth->oidc_base + "/token");
  request.form({{"grant_type", "refresh_token"},
                {"client_id", auth->keycloak.clientId},
                {"refresh_token", refresh_token}});
  request.limit(kIdpBodyLimit);
  // The closure owns its client handle and the request, so the blocking call does not reach into
  // the locked state while this coroutine is suspended.
  auto post = [client = auth->http, request = std::move(request)] { return client.send(request); };
  zv::http::Outcome sent = co_await zv::async::run_blocking_result(std::move(post));

  // A failed send and a 5xx answer are treated alike, as trouble that may pass: the session and
  // its tokens stay, and the failure count grows.
  std::string transport_error;
  if (!sent)
    transport_error = sent.failure().message;
  else if (sent->status >= 500 && sent->status <= 599)
    transport_error = "identity provider answered " + zv::http::status_text(sent->status);
  if (!transport_error.empty()) {
    // The count stops at its maximum; wrapping to 0 would bring the backoff down to its shortest
    // step.
    if (auth->refresh_failures < std::numeric_limits<std::uint32_t>::max())
      ++auth->refresh_failures;
    // This value is for the log line. The background cycle computes its own wait from the stored
    // failure count.
    const auto backoff = refresh_backoff(auth->refresh_failures, auth->refresh.wait);
    zv::log::warn(kAuthTarget, "[auth] Token refresh network error (attempt #{}, backoff {}s): {}",
                  auth->refresh_failures,
                  std::chrono::duration_cast<std::chrono::seconds>(backoff).count(),
                  transport_error);
    settle(auth, flow);
    // The Network code is what makes the background cycle back off instead of using its ordinary
    // wait.
    result = zv::err(std::string(kNetworkError), zv::Code::Network);
    co_return result;
  }
  const zv::http::Response& response = *sent;
  // Whatever is neither a success nor 5xx, such as a 400 for a refresh token no longer accepted,
  // ends the session. The SessionCleared code tells the background cycle to take the tunnel down
  // and show the sign-in screen.
  if (!response.is_success()) {
    zv::log::warn(kAuthTarget, "[auth] Token refresh failed: {}",
                  zv::http::status_text(response.status));
    clear_session(auth);
    result = zv::err(std::string(kSessionExpired), SessionCleared);
    co_return result;
  }
  auto tokens = read_refresh_response(response.text());
  // An unreadable success answer changes no stored token and does not count as a network failure,
  // so the next cycle comes after the ordinary wait.
  if (!tokens.ok()) {
    settle(auth, flow);
    result = zv::err("Invalid refresh response: " + tokens.error());
    co_return result;
  }
  // Verification comes before any new token is stored, so a rejected access token never replaces
  // the held one; the session is cleared instead.
  auto verified = co_await verify_with_cached_jwks(auth, tokens->access_token);
  if (!verified.ok()) {
    zv::log::error(kAuthTarget, "[auth] Token verification failed during refresh: {}",
                   verified.error());
    clear_session(auth);
    result = zv::err(std::string(kVerificationFailed), SessionCleared);
    co_return result;
  }
  auth->access_token = std::move(tokens->access_token);
  // No new refresh token: the provider keeps the one it issued.
  if (tokens->refresh_token) auth->refresh_token = std::move(tokens->refresh_token);
  if (tokens->id_token) auth->id_token = std::move(tokens->id_token);
  auth->user = copy_user_info(*verified);
  auth->refresh_failures = 0;
  const std::uint64_t now = now_ms(*auth);
  // Seconds become an absolute time in milliseconds. With now = 1,000,000 and expires_in = 300 the
  // expiry is 1,300,000. The division tests for overflow before the multiplication, and a lifetime
  // too large to represent saturates.
  const std::uint64_t ms =
      tokens->expires_in > (UINT64_MAX - now) / 1000 ? UINT64_MAX : now + tokens->expires_in * 1000;
  auth->expires_at = ms;
  // Must follow the assignments of user and expiry, since `settle` copies both into the flow.
  settle(auth, flow);
  result = std::move(verified);
  co_return result;
}

// No user counts as not having the group.
bool grants_vpn(const std::optional<UserInfo>& user) {
  return user &&
         std::find(user->groups.begin(), user->groups.end(), kVpnGroup) != user->groups.end();
}

}  // namespace

std::chrono::seconds refresh_backoff(std::uint32_t failures) {
  return std::chrono::duration_cast<std::chrono::seconds>(refresh_backoff(failures, 30s));
}

// Doubles per failure and stops at ten units. With a unit of 30 s, 0 or 1 failures give 30 s, then
// 2, 3 and 4 give 60, 120 and 240 s, and from 5 on the 480 s are cut to 300 s. Capping the
// exponent at 4 also keeps the shift within range for any count.
std::chrono::milliseconds refresh_backoff(std::uint32_t failures, std::chrono::milliseconds unit) {
  if (failures < 2) return unit;
  const std::uint32_t exponent = std::min<std::uint32_t>(failures - 1, 4);
  return std::min(unit * (1u << exponent), unit * 10);
}

// Reads a list such as "wait=60,margin=120". Empty text keeps the defaults, a key left out keeps
// its default, and the last value of a repeated key counts. One trailing comma is accepted, but an
// empty item before another comma is an error.
zv::Result<RefreshDurations> parse_refresh_durations(std::string_view text) {
  RefreshDurations out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string_view digits =
        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    std::uint32_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // `from_chars` stops at the first character that is no digit, so the end test rejects "60s";
    // an item without "=" has no digits and fails here too. The number is judged before the key,
    // so an unknown key with a bad number gets this message.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
        seconds == 0 || seconds > 86'400)
      return zv::err(
          fmt::format("invalid refresh timing '{}': expected whole seconds 1..86400", item));
    if (key == "wait")
      out.wait = std::chrono::seconds(seconds);
    else if (key == "margin")
      out.margin = std::chrono::seconds(seconds);
    else
      return zv::err(fmt::format("invalid refresh timing '{}': expected wait= or margin=", item));
  }
  return out;
}

// The caller holds the lock, and the guard must outlive the coroutine because it is taken by
// reference.
zv::async::Task<zv::Result<UserInfo>> refresh_tokens(AuthGuard& auth) {
  zv::Result<UserInfo> result = zv::err("No refresh token");
  if (!auth->session_active) co_return result;
  const auto margin = static_cast<std::uint64_t>(auth->refresh.margin.count());
  // Tested under the lock, so a caller that waited for another refresh finds the new expiry and
  // sends nothing. With a margin of 60,000 ms and now = 1,000,000, an expiry of 1,200,000 is
  // skipped and one of 1,060,000 is refreshed. A missing expiry leads to a refresh.
  if (auth->user && auth->expires_at && now_ms(*auth) + margin < *auth->expires_at) {
    result = skipped(auth);
    co_return result;
  }
  result = co_await send_refresh(auth);
  co_return result;
}

// For an access token that was refused although its expiry may lie far ahead: the expiry is not
// consulted, and the held token is compared with the refused one instead.
zv::async::Task<zv::Result<UserInfo>> refresh_tokens_forced(AuthGuard& auth,
                                                            std::string refused_access_token) {
  zv::Result<UserInfo> result = zv::err("No refresh token");
  if (!auth->session_active) co_return result;
  // Another holder of the lock already traded the refused token in.
  if (auth->user && auth->access_token && *auth->access_token != refused_access_token) {
    result = skipped(auth);
    co_return result;
  }
  result = co_await send_refresh(auth);
  co_return result;
}

void announce_session_expired(const zv::shell::AppHandle& app, FlowOrchestrator& flow) {
  emit_state_change(app,
                    StateChange{.screen = "login",
                                .user = nullptr,
                                .error = std::string("Sitzung abgelaufen. Bitte neu anmelden.")});
  flow.transition_auth(auth_flow::LoggedOut{});
}

// One pass of the watcher. It returns the time to sleep before the next pass, and ordinary refresh
// failures are handled here rather than passed on.
zv::async::Task<zv::async::Duration> run_refresh_cycle(zv::shell::AppHandle app,
                                                       std::shared_ptr<SharedAuth> shared,
                                                       VpnDisconnect disconnect_vpn) {
  // The watcher's timing is fixed when the manager is made.
  std::chrono::milliseconds wait{};
  bool due = false;
  {
    auto auth = co_await shared->lock();
    wait = auth->refresh.wait;
    if (auth->session_active && auth->refresh_token && auth->expires_at) {
      const std::uint64_t now = now_ms(*auth);
      // An expiry already past counts as 0 left; plain unsigned subtraction would wrap to a huge
      // value and the token would never be due.
      const std::uint64_t left = *auth->expires_at > now ? *auth->expires_at - now : 0;
      due = left < static_cast<std::uint64_t>(auth->refresh.margin.count());
    }
  }
  zv::async::Duration next = wait;
  if (!due) co_return next;

  // The user as it was before the refresh, copied because the refresh replaces it and the group
  // comparison below needs both.
  std::optional<UserInfo> before;
  {
    auto auth = co_await shared->lock();
    if (auth->user) before = copy_user_info(*auth->user);
  }
  zv::log::info(kLoopTarget, "[auth] Token expiring soon — refreshing");
  zv::Result<UserInfo> refreshed = zv::err("");
  std::uint32_t failures = 0;
  std::shared_ptr<FlowOrchestrator> flow;
  {
    auto auth = co_await shared->lock();
    // The lock was released since the due test, so `refresh_tokens` checks the expiry again; if
    // someone else has refreshed by then, it returns success without a request.
    refreshed = co_await refresh_tokens(auth);
    // Both are copied out for use after the lock is released; the shared pointer keeps the flow
    // alive through the VPN disconnect.
    failures = auth->refresh_failures;
    flow = auth->flow;
  }
  if (!refreshed.ok()) {
    zv::log::warn(kLoopTarget, "[auth] Background refresh failed: {}", refreshed.error());
    if (refreshed.code() == zv::Code::Network) {
      // With a wait of 30 s and three failures in a row, the next try comes after 120 s.
      next = refresh_backoff(failures, wait);
    } else if (refreshed.code() == SessionCleared) {
      // The provider ended the session: the tunnel goes down with it, then
      // the sign-in screen, then the flow.
      zv::Status down = co_await disconnect_vpn();
      if (!down.ok())
        zv::log::warn(kLoopTarget,
                      "[auth] VPN disconnect after session end failed: {} — proceeding",
                      down.error());
      announce_session_expired(app, *flow);
    }
    co_return next;
  }

  std::optional<UserInfo> after;
  {
    auto auth = co_await shared->lock();
    if (auth->user) after = copy_user_info(*auth->user);
  }
  // Losing the group is what counts; a user who lacked it before the refresh causes no disconnect.
  const bool revoked = grants_vpn(before) && !grants_vpn(after);
  if (revoked) {
    zv::log::warn(kLoopTarget, "[auth] vpn-access group revoked at refresh — disconnecting VPN");
    // The tunnel is taken down before the interface hears of it, and a failed disconnect is logged
    // without holding back the announcement.
    zv::Status down = co_await disconnect_vpn();
    if (!down.ok())
      zv::log::warn(kLoopTarget, "[auth] VPN disconnect after revoke failed: {} — proceeding",
                    down.error());
  }
  announce_refreshed(app, after, revoked);
  co_return next;
}

// Sleeps first, so the first pass comes one wait after the start. The loop has no exit of its own.
zv::async::Task<void> background_refresh_loop(zv::shell::AppHandle app,
                                              std::shared_ptr<SharedAuth> auth,
                                              VpnDisconnect disconnect_vpn) {
  zv::async::Duration every{};
  {
    auto locked = co_await auth->lock();
    every = locked->refresh.wait;
  }
  zv::async::Duration wait = every;
  for (;;) {
    co_await zv::async::sleep_for(wait);
    try {
      wait = co_await run_refresh_cycle(app, auth, disconnect_vpn);
    } catch (const std::exception& e) {
      // An exception costs one pass: the loop goes on with the ordinary wait, dropping any longer
      // backoff.
      zv::log::error(kLoopTarget, "[auth] token watcher cycle failed: {}", e.what());
      wait = every;
    }
  }
}

}  // namespace vorlix::auth
