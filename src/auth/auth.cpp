/*
 * Keeps the sign-in state and checks access tokens against the identity provider's key set.
 * verify_with_cached_jwks is the main path: it splits the token, has refresh_jwks renew the keys
 * when the cache is stale, empty or lacks the token's key, and then verifies. prefetch_jwks fills
 * the same cache ahead of time. Callers hold the auth guard throughout, while the key cache has
 * its own mutex, which is released before the request is sent. The claim readers take values
 * straight from the stored token without verifying it.
 */
#include "src/auth/auth.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/base64url.hpp"
#include "base/log.hpp"
#include "src/auth/jwt_verify.hpp"

namespace vorlix::auth {

using namespace vorlix::state;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zarn_vorlix_lib::auth";

// The limits differ at the edge: a cache aged exactly 3600 s already counts as stale, while one
// aged exactly 7200 s may still be used.
constexpr auto kStaleAge = 3600s;    // refresh before the next verification
constexpr auto kHardExpiry = 7200s;  // beyond this the cache is not used without a refresh
// Counted from the start of the last attempt, and strictly: at exactly 6 s another fetch is still
// refused.
constexpr auto kAttemptGap = 6s;     // at most one key-set fetch per gap

// Does not fail itself: when the build fails, the caller gets a client that refuses requests, so
// the manager can still be constructed.
zv::http::Client make_idp_client(const zv::http::ClientOptions& options) {
  auto built = zv::http::Client::build(options);
  if (built.ok()) return std::move(built).value();
  // Fail closed: tokens and codes never travel without the https restriction.
  auto record = [reason = built.error()] {
    zv::log::error(
        kTarget,
        "[auth] HTTP client could not be built, identity-provider requests are refused: {}",
        reason);
  };
  if (zv::log::enabled(zv::log::Level::Error)) {
    record();
    return zv::http::Client::unavailable(built.error());
  }
  // Start-up builds this before the log has its sinks: the record then goes
  // out with the first refused request.
  return zv::http::Client::unavailable(built.error(), std::move(record));
}

// Takes JSON integers only. 12 gives 12, while -5, 12.0 and the string "12" give nothing. The
// signed branch covers values stored as signed although they are not negative.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The derived strings read the member keycloak, since the parameter has been moved from; keycloak
// must therefore stay declared ahead of them. A url U and realm R give the issuer U/realms/R, and
// a slash at the end of U would be doubled.
AuthManager::AuthManager(KeycloakConfig keycloak_config, std::shared_ptr<FlowOrchestrator> flow_of,
                         AuthOptions options)
    : keycloak(std::move(keycloak_config)),
      oidc_base(keycloak.url + "/realms/" + keycloak.realm + "/protocol/openid-connect"),
      post_logout_redirect(keycloak.redirectUri),
      issuer(keycloak.url + "/realms/" + keycloak.realm),
      http(make_idp_client(options.http)),
      jwks(std::make_shared<JwksCacheCell>()),
      refresh(options.refresh),
      flow(std::move(flow_of)),
      clocks(std::move(options.clocks)) {
  // Checked once here, so the rest of the code may use flow without a null check.
  if (!flow) throw std::invalid_argument("AuthManager needs a FlowOrchestrator");
}

// Drops the tokens, the user and the expiry together, so no user stays behind without a token. The
// key cache is left alone, as it does not belong to one session.
void clear_session(AuthGuard& auth) {
  auth->access_token.reset();
  auth->refresh_token.reset();
  auth->id_token.reset();
  auth->user.reset();
  auth->expires_at.reset();
}

// Demands exactly two dots and reads only the middle part. The signature is not checked, so the
// values are mere claims, and the result may be any JSON value; callers test for an object before
// they look up members.
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // For "aaa.bbb.ccc" the dots are at 3 and 7, so the part starts at 4 and is 7 - 3 - 1 = 3
  // characters long.
  auto bytes = zv::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!bytes) return std::nullopt;
  // With exceptions switched off, text that is not JSON comes back as a discarded value instead of
  // a throw.
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Accepts the claim only as a string holding a decimal number up to 255, with an optional leading
// plus: "+2" gives 2 and "007" gives 7. A JSON number, an empty string or a lone plus gives
// nothing.
std::optional<std::uint8_t> current_acr(const AuthGuard& auth) {
  if (!auth->access_token) return std::nullopt;
  const auto payload = decode_jwt_payload(*auth->access_token);
  if (!payload || !payload->is_object()) return std::nullopt;
  const auto acr = string_member(*payload, "acr");
  if (!acr) return std::nullopt;
  std::string_view digits = *acr;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long string cannot overflow value: "300" runs through 3 and 30
    // and stops at 300.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Works from the stored state without a request. Claims that are missing or of the wrong type stay
// unset, and a token that cannot be decoded leaves all four of them unset.
AuthDiag build_auth_diag(const AuthGuard& auth) {
  AuthDiag d;
  d.keycloak_url = auth->keycloak.url;
  d.realm = auth->keycloak.realm;
  d.client_id = auth->keycloak.clientId;
  d.redirect_uri = auth->keycloak.redirectUri;
  d.expected_issuer = auth->issuer;
  d.authenticated = auth->user.has_value();
  d.has_refresh_token = auth->refresh_token.has_value();
  if (auth->user) {
    d.sub = auth->user->sub;
    d.email = auth->user->email;
    d.group_count = auth->user->groups.size();
  }
  if (auth->access_token) {
    if (auto payload = decode_jwt_payload(*auth->access_token); payload && payload->is_object()) {
      d.iat = non_negative_integer(*payload, "iat");
      d.exp = non_negative_integer(*payload, "exp");
      d.iss = string_member(*payload, "iss");
      d.azp = string_member(*payload, "azp");
    }
  }
  // Both values are unsigned, so the order is tested before subtracting: 1000 and 1300 give 300,
  // while an expiry of 900 gives 0 instead of wrapping around.
  if (d.iat && d.exp) d.jwt_lifetime_seconds = *d.exp > *d.iat ? *d.exp - *d.iat : 0;
  return d;
}

void to_json(nlohmann::ordered_json& out, const AuthDiag& d) {
  // An unset value is written as null, so the keys are present in every answer.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  out = nlohmann::ordered_json::object();
  out["keycloakUrl"] = d.keycloak_url;
  out["realm"] = d.realm;
  out["clientId"] = d.client_id;
  out["redirectUri"] = d.redirect_uri;
  out["expectedIssuer"] = d.expected_issuer;
  out["authenticated"] = d.authenticated;
  out["hasRefreshToken"] = d.has_refresh_token;
  out["sub"] = opt(d.sub);
  out["email"] = opt(d.email);
  out["iat"] = opt(d.iat);
  out["exp"] = opt(d.exp);
  out["iss"] = opt(d.iss);
  out["azp"] = opt(d.azp);
  out["jwtLifetimeSeconds"] = opt(d.jwt_lifetime_seconds);
  out["groupCount"] = opt(d.group_count);
}

// ---- key-set cache ----

zv::Result<UserInfo> verify_jwt_with_jwks(const AuthManager& auth, const CompactJwt& token,
                                          const std::vector<JwksKey>& keys) {
  // Token times are Unix seconds, hence the wall clock, rounded down. Cache ages use the monotonic
  // clock instead, so setting the system time does not change them.
  const auto now = std::chrono::floor<std::chrono::seconds>(auth.clocks.wall().time_since_epoch());
  return verify_jwt({auth.issuer, auth.keycloak.clientId, now.count()}, token, keys);
}

// Coroutine bodies keep temporaries out of co_await and co_return
// expressions: g++ 12 may destroy such temporaries twice.

zv::async::Task<zv::Status> refresh_jwks(AuthGuard& auth) {
  // The local pointer keeps the cell alive across the waits below. The caller's guard is held by
  // reference and must outlive the task.
  const std::shared_ptr<JwksCacheCell> cell = auth->jwks;
  zv::Status result;
  bool may_fetch;
  {
    auto guard = co_await cell->mutex.lock();
    const auto& last = cell->cache.last_refresh_attempt;
    may_fetch = !last || auth->clocks.monotonic() - *last > kAttemptGap;
  }
  if (!may_fetch) {
    // Refused by the gap, yet still a success while the cached keys are at most 7200 s old. An ok
    // status therefore means that usable keys exist, not that they were just fetched.
    auto guard = co_await cell->mutex.lock();
    const auto& fetched = cell->cache.fetched_at;
    if (!fetched || auth->clocks.monotonic() - *fetched > kHardExpiry) {
      result = zv::err("JWKS refresh rate-limited and cache hard-expired");
    }
    co_return result;
  }

  const std::string url = auth->oidc_base + "/certs";
  {
    // Stamped before the request, so an attempt that fails or hangs also counts against the gap.
    auto guard = co_await cell->mutex.lock();
    cell->cache.last_refresh_attempt = auth->clocks.monotonic();
  }
  // No cache lock while the request runs.
  auto fetch = [client = auth->http, url] {
    return client.send(zv::http::Request::get(url).limit(kIdpBodyLimit));
  };
  zv::http::Outcome sent = co_await zv::async::run_blocking_result(std::move(fetch));

  std::optional<JwksResponse> received;
  std::string failure;
  if (!sent) {
    // A body that breaks off after the head is an unreadable answer, not a
    // failed fetch.
    const zv::http::Error& error = sent.failure();
    const bool broken_off = error.status_received && error.cause != zv::http::ErrorCause::TooLarge;
    failure = (broken_off ? "JWKS parse failed: " : "JWKS fetch failed: ") + error.message;
  } else {
    // Whatever the status: a body that is a key set is taken.
    auto parsed = read_jwks_response(sent->body);
    if (parsed.ok())
      received = std::move(parsed).value();
    else
      failure = "JWKS parse failed: " + parsed.error();
  }

  auto guard = co_await cell->mutex.lock();
  JwksCache& cache = cell->cache;
  // Read anew after the answer, since the request may have taken a while; the age of the keys
  // counts from here.
  const auto now = auth->clocks.monotonic();
  if (received) {
    cache.keys = std::move(received->keys);
    cache.fetched_at = now;
  } else if (cache.fetched_at && now - *cache.fetched_at <= kHardExpiry) {
    // The result stays ok: the old keys and their fetch time are untouched, so they go on ageing
    // towards the hard limit.
    zv::log::warn(kTarget, "[auth] JWKS refresh failed, using cached keys within grace window: {}",
                  failure);
  } else {
    result = zv::err("JWKS refresh failed and cache hard-expired: " + failure);
  }
  co_return result;
}

zv::async::Task<void> prefetch_jwks(AuthGuard& auth) {
  const std::shared_ptr<JwksCacheCell> cell = auth->jwks;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  {
    // Looks at age and emptiness only, as there is no token yet whose key could be missing.
    auto guard = co_await cell->mutex.lock();
    const JwksCache& cache = cell->cache;
    const bool due = !cache.fetched_at ||
                     auth->clocks.monotonic() - *cache.fetched_at >= kStaleAge ||
                     cache.keys.empty();
    if (!due) co_return;
    last_attempt = cache.last_refresh_attempt;
  }
  zv::Status refreshed = co_await refresh_jwks(auth);
  if (refreshed.ok()) co_return;
  auto guard = co_await cell->mutex.lock();
  // Puts the earlier stamp back, so a failed prefetch does not use up the gap and the next
  // verification may fetch at once. A failure covered by still usable keys returns ok above and
  // keeps its stamp.
  cell->cache.last_refresh_attempt = last_attempt;
}

zv::async::Task<zv::Result<UserInfo>> verify_with_cached_jwks(AuthGuard& auth,
                                                              std::string access_token) {
  auto split = read_compact_jwt(access_token);
  // A placeholder that is overwritten before each co_return.
  zv::Result<UserInfo> result = zv::err("not verified yet");
  if (!split.ok()) {
    result = std::move(split).take_error();
    co_return result;
  }
  const CompactJwt& token = *split;
  const JwtHeader& header = token.header;
  const std::shared_ptr<JwksCacheCell> cell = auth->jwks;

  bool needs_refresh;
  {
    auto guard = co_await cell->mutex.lock();
    const JwksCache& cache = cell->cache;
    // A token without a key id never counts as unknown, so it does not cause a refresh by itself.
    const bool kid_unknown =
        header.kid && std::none_of(cache.keys.begin(), cache.keys.end(),
                                   [&](const JwksKey& k) { return k.kid == header.kid; });
    needs_refresh = !cache.fetched_at ||
                    auth->clocks.monotonic() - *cache.fetched_at >= kStaleAge ||
                    cache.keys.empty() || kid_unknown;
  }
  if (needs_refresh) {
    zv::Status refreshed = co_await refresh_jwks(auth);
    if (!refreshed.ok()) {
      result = std::move(refreshed).take_error();
      co_return result;
    }
  }
  {
    // Checked again under the lock, right before the keys are used; the verification runs under
    // the same lock, so the key list cannot change meanwhile.
    auto guard = co_await cell->mutex.lock();
    const auto& fetched = cell->cache.fetched_at;
    if (!fetched || auth->clocks.monotonic() - *fetched > kHardExpiry) {
      result = zv::err("JWKS cache hard-expired and refresh unavailable");
      co_return result;
    }
    result = verify_jwt_with_jwks(*auth, token, cell->cache.keys);
  }
  // Keys just renewed are not fetched a second time; a failure with them is final.
  if (result.ok() || needs_refresh) co_return result;

  // The keys may have been rotated since the last fetch: one forced refresh, one retry.
  zv::log::warn(kTarget, "[auth] JWKS verify failed on cached keys, forcing refresh: {}",
                result.error());
  // If the gap refuses this fetch while the cache is still usable, the status is ok and the retry
  // runs on the same keys, so it normally ends in the same error.
  zv::Status refreshed = co_await refresh_jwks(auth);
  if (!refreshed.ok()) {
    result = std::move(refreshed).take_error();
    co_return result;
  }
  auto guard = co_await cell->mutex.lock();
  result = verify_jwt_with_jwks(*auth, token, cell->cache.keys);
  co_return result;
}

}  // namespace vorlix::auth
