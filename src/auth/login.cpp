/*
 * Carries a browser sign-in from the page command to stored tokens. auth_begin_login takes the
 * lock, begin_login starts the loopback listener, claims an attempt number and spawns
 * finish_pkce_login, and the browser opens once the lock is released. The spawned task waits for
 * the listener's outcome and trades the code for tokens without the lock, then retakes it and
 * checks its number before finalize_login stores anything. A cancel or a newer attempt makes that
 * check fail, so a late task leaves the shared state alone. Flow transitions are requested under
 * the lock, page events sent after it.
 */
#include "src/auth/login.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "shell/plugins/opener.hpp"
#include "src/auth/pkce.hpp"
#include "src/state/flow.hpp"
#include "src/state/state_change.hpp"

namespace vorlix::auth {

using namespace vorlix::state;
namespace {

constexpr std::string_view kAuthTarget = "zarn_vorlix_lib::auth";
constexpr std::string_view kCommandTarget = "zarn_vorlix_lib::commands::auth";
// The token endpoint's error body goes into the log cut as the backend's is.
constexpr std::size_t kTokenErrorBodyLimit = 1024;

// Filled while the lock is held, so the completion task can wait for the browser and call the
// token endpoint without touching the manager.
struct LoginTask {
  zv::shell::AppHandle app;
  std::shared_ptr<SharedAuth> shared;
  std::shared_ptr<FlowOrchestrator> flow;  // the manager's
  std::uint64_t attempt = 0;
  zv::async::OneShotReceiver<LoopbackOutcome> result;
  std::string token_url;
  // Must equal the address sent in the authorisation request: an OAuth token endpoint compares the
  // two.
  std::string redirect_uri;
  std::string client_id;
  std::string verifier;
  zv::http::Client http;
};

// Both tests are needed. If attempt 4 is cancelled and attempt 5 started, the flag is true again,
// but 5 != 4 still turns the old task away.
bool is_current(const AuthGuard& auth, std::uint64_t attempt) {
  return auth->login_in_progress && auth->login_attempt == attempt;
}

// Ends the running attempt: flag cleared, listener told to stop, the session
// kept only for a user who is still signed in.
void end_attempt(AuthGuard& auth) {
  auth->login_in_progress = false;
  // The sender is moved out and the slot emptied before sending, so one attempt's listener is
  // signalled at most once. The listener then reports Cancelled, and the waiting task finds itself
  // no longer current and ends silently.
  if (auth->login_cancel) {
    auto cancel = std::move(*auth->login_cancel);
    auth->login_cancel.reset();
    cancel.send({});
  }
  if (!auth->access_token) auth->session_active = false;
}

// Invalid UTF-8, which a provider's error text may contain, is replaced while dumping instead of
// making dump throw. A failed emit is swallowed, so callers need no handling of their own.
void announce(const zv::shell::AppHandle& app, const nlohmann::json& payload) {
  try {
    app.emit_raw("vorlix:state-change",
                 payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    // The page asks for the state again when it needs it.
  }
}

// An absent error becomes an explicit JSON null, so the key is in the payload for an abandoned
// attempt as well as for a failed one.
nlohmann::json ending(std::optional<std::string> error) {
  nlohmann::json o = nlohmann::json::object();
  o["authPhase"] = nullptr;
  o["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  o["screen"] = "login";
  return o;
}

// Adds seconds to a millisecond time and clamps to the largest value instead of wrapping, which
// would turn a huge lifetime into an early expiry. Base 5000 and 300 seconds give 305000. The
// first test guards the multiplication, the second the addition.
std::uint64_t saturating_ms(std::uint64_t base, std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t ms = seconds * 1000;
  return base > kMax - ms ? kMax : base + ms;
}

// The flow takes signed milliseconds. Values above the signed maximum, such as a saturated expiry,
// are clamped, since a plain cast would make them negative.
std::int64_t as_flow_ms(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

// Abandoned (error absent) or failed; only while the attempt is current.
zv::async::Task<void> end_task(const LoginTask& t, std::optional<std::string> error,
                               bool recoverable) {
  {
    // Check, clearing and flow transition share one hold of the lock, so no other attempt can
    // start between them. The block ends before the page is told.
    auto auth = co_await t.shared->lock();
    if (!is_current(auth, t.attempt)) co_return;
    end_attempt(auth);
    if (error)
      t.flow->transition_auth(auth_flow::Error{*error, recoverable});
    else
      t.flow->transition_auth(auth_flow::LoggedOut{});
  }
  announce(t.app, ending(std::move(error)));
}

// What the listener and the token endpoint gave: the tokens, or how the
// attempt ends (abandoned when `failure` is empty).
struct Exchanged {
  std::optional<TokenResponse> tokens;
  std::optional<std::string> failure;
  bool recoverable = false;
};

// Runs without the authentication lock, so a cancel can get in while the user is still in the
// browser. The result is not checked against the attempt here; the caller does that under the
// lock.
zv::async::Task<Exchanged> await_code_and_exchange(LoginTask& t) {
  Exchanged out;
  // Empty when the listener's sender went away without an outcome. That counts as abandoned:
  // `failure` stays empty and the page gets no error text.
  std::optional<LoopbackOutcome> outcome = co_await t.result.recv();
  if (!outcome) {
    zv::log::info(kAuthTarget,
                  "[auth] PKCE loopback channel closed unexpectedly (panic or shutdown)");
    co_return out;
  }
  if (auto* error = std::get_if<LoopbackError>(&*outcome)) {
    if (error->kind == LoopbackError::Kind::Cancelled) {
      zv::log::info(kAuthTarget, "[auth] PKCE login cancelled by user");
    } else {
      zv::log::warn(kAuthTarget, "[auth] PKCE loopback error: {}", error->display());
      out.failure = error->display();
      out.recoverable = true;
    }
    co_return out;
  }

  zv::http::Request request = zv::http::Request::post(t.token_url);
  // The verifier is sent here for the first time. The provider hashes it and compares the result
  // with the challenge from the authorisation request, so a code without its verifier is of no
  // use.
  request.form({{"grant_type", "authorization_code"},
                {"code", std::get<std::string>(*outcome)},
                {"redirect_uri", t.redirect_uri},
                {"client_id", t.client_id},
                {"code_verifier", t.verifier}});
  request.limit(kIdpBodyLimit);
  // The closure owns its client and request, so the blocking call does not depend on this
  // coroutine's locals.
  auto exchange = [client = t.http, request = std::move(request)] { return client.send(request); };
  zv::http::Outcome sent = co_await zv::async::run_blocking_result(std::move(exchange));
  // Only a missing HTTP answer lands here; an answer with an error status is handled further down.
  if (!sent) {
    const std::string& transport_error = sent.failure().message;
    zv::log::warn(kAuthTarget, "[auth] PKCE token endpoint unreachable: {}", transport_error);
    out.failure = "Token-Endpoint nicht erreichbar: " + transport_error;
    out.recoverable = true;
    co_return out;
  }
  const zv::http::Response& response = *sent;
  if (!response.is_success()) {
    zv::log::warn(kAuthTarget, "[auth] PKCE token exchange HTTP {}: {}",
                  zv::http::status_text(response.status),
                  zv::text::cut_at(response.text(), kTokenErrorBodyLimit));
    // The user sees a general message; the status and the shortened body go to the log only.
    out.failure = "Token-Austausch fehlgeschlagen";
    out.recoverable = true;
    co_return out;
  }
  auto tokens = read_token_response(response.text());
  if (!tokens.ok()) {
    zv::log::warn(kAuthTarget, "[auth] PKCE token JSON parse failed: {}", tokens.error());
    // `recoverable` keeps its default of false here, unlike for the transport and status failures
    // above.
    out.failure = "Ungültige Token-Antwort";
    co_return out;
  }
  out.tokens = std::move(tokens).value();
  co_return out;
}

zv::async::Task<void> finish_pkce_login(LoginTask t) {
  Exchanged exchanged = co_await await_code_and_exchange(t);
  if (!exchanged.tokens) {
    co_await end_task(t, std::move(exchanged.failure), exchanged.recoverable);
    co_return;
  }

  // The attempt may have been cancelled during the exchange or while waiting for this lock, so it
  // is checked again. The lock is then held through finalize_login and the transition, leaving no
  // gap for a cancel.
  auto auth = co_await t.shared->lock();
  if (!is_current(auth, t.attempt)) {
    zv::log::info(kAuthTarget, "[auth] PKCE cancelled during lock acquisition — skipping finalize");
    co_return;  // the tokens are dropped unstored
  }
  auto user = co_await finalize_login(auth, std::move(*exchanged.tokens));
  if (!user.ok()) {
    // finalize_login has already cleared the flag and the cancel sender. What this call still does
    // is drop session_active when no earlier access token remains.
    end_attempt(auth);
    const std::string message = "Token-Verifizierung fehlgeschlagen: " + user.error();
    t.flow->transition_auth(auth_flow::Error{message, false});
    std::move(auth).unlock();
    zv::log::warn(kAuthTarget, "[auth] PKCE JWT verification failed: {}", user.error());
    announce(t.app, ending(message));
    co_return;
  }
  const auto acr = current_acr(auth);
  const std::uint64_t expires_at = auth->expires_at.value_or(0);
  t.flow->transition_auth(auth_flow::Authenticated{user->email, acr, as_flow_ms(expires_at)});
  // The shared pointer keeps the hook alive after the unlock, even if the manager's own is
  // replaced. The hook is called without the lock, so it does not block itself by asking for it.
  const std::shared_ptr<const std::function<void()>> signed_in_hook = auth->on_signed_in;
  std::move(auth).unlock();
  zv::log::info(kAuthTarget, "[auth] PKCE login success: {}", mask_email(user->email));
  nlohmann::json signed_in = nlohmann::json::object();
  nlohmann::json user_json;
  to_json(user_json, *user);
  signed_in["authPhase"] = "done";
  signed_in["error"] = nullptr;
  signed_in["hasLoggedOut"] = false;
  signed_in["screen"] = "preflight";
  signed_in["tokenExpiresAt"] = expires_at;
  signed_in["user"] = std::move(user_json);
  announce(t.app, signed_in);
  if (signed_in_hook && *signed_in_hook) (*signed_in_hook)();
}

// The key set the sign-in's tokens will be checked against, fetched while
// the user is in the browser rather than after the code exchange.
zv::async::Task<void> prefetch_keys(std::shared_ptr<SharedAuth> shared) {
  auto auth = co_await shared->lock();
  co_await prefetch_jwks(auth);
}

}  // namespace

// A negative count would become a huge number in the unsigned cast, hence the early return.
std::uint64_t now_ms(const AuthManager& auth) {
  const auto since = auth.clocks.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

zv::Result<PkceValues> make_pkce_values() {
  auto state = zv::crypto::random_bytes(32);
  if (!state.ok()) return zv::err("random source failed: " + state.error());
  auto verifier = zv::crypto::random_bytes(64);
  if (!verifier.ok()) return zv::err("random source failed: " + verifier.error());
  // Unpadded base64url puts 6 bits in a character: 32 bytes are 256 bits, so 43 characters, and 64
  // bytes give 86. The challenge hashes the encoded verifier text, not the raw 64 bytes, because
  // the text is what the provider receives and hashes.
  PkceValues v;
  v.state = zv::base64url_encode(*state);
  v.verifier = zv::base64url_encode(*verifier);
  v.challenge = zv::base64url_encode(zv::crypto::sha256(v.verifier));
  return v;
}

zv::Result<std::string> begin_login(AuthGuard& auth, const std::shared_ptr<SharedAuth>& shared,
                                    const zv::shell::AppHandle& app,
                                    const std::optional<std::string>& login_hint,
                                    const zv::async::Executor& ex) {
  // The steps up to the listener start can fail without any change to the manager, so their errors
  // return directly. Later failures must go through end_attempt.
  if (auth->login_in_progress) return zv::err("Login already in progress");
  auto pkce = make_pkce_values();
  if (!pkce.ok()) return std::move(pkce).take_error();
  auto listener = start_loopback_listener(pkce->state);
  if (!listener.ok()) return std::move(listener).take_error();

  auth->login_cancel = std::move(listener->cancel_sender);
  auth->session_active = true;
  auth->login_in_progress = true;
  // Counted up under the lock and never reset here, so a task from an earlier attempt cannot match
  // a later one.
  const std::uint64_t attempt = ++auth->login_attempt;
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(listener->port) + "/callback";

  // The listener is already running at this point, so a bad address has to stop it through
  // end_attempt.
  auto url = zv::url::Url::parse(auth->oidc_base + "/auth");
  if (!url.ok()) {
    end_attempt(auth);
    return zv::err("bad base_url: " + url.error());
  }
  zv::url::Pairs query = {{"response_type", "code"},
                          {"client_id", auth->keycloak.clientId},
                          {"redirect_uri", redirect_uri},
                          {"scope", "openid email offline_access"},
                          {"state", pkce->state},
                          {"code_challenge", pkce->challenge},
                          {"code_challenge_method", "S256"},
                          {"acr_values", "2"},
                          {"prompt", "login"}};
  if (login_hint) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    std::string_view hint = *login_hint;
    const auto first = hint.find_first_not_of(kSpace);
    hint = first == std::string_view::npos
               ? std::string_view()
               : hint.substr(first, hint.find_last_not_of(kSpace) - first + 1);
    if (!hint.empty()) query.emplace_back("login_hint", std::string(hint));
  }
  url->set_query_pairs(query);
  std::string auth_url = url->href();

  auth->flow->transition_auth(auth_flow::Authenticating{auth_url, listener->port});
  LoginTask task{app,
                 shared,
                 auth->flow,
                 attempt,
                 std::move(listener->result_receiver),
                 auth->oidc_base + "/token",
                 redirect_uri,
                 auth->keycloak.clientId,
                 std::move(pkce->verifier),
                 auth->http};
  // The caller still holds the lock, so neither task can get at the manager until begin_login has
  // returned and the lock is released.
  zv::async::spawn(ex, finish_pkce_login(std::move(task)));
  zv::async::spawn(ex, prefetch_keys(shared));
  return auth_url;
}

// The caller must hold the lock and have checked that the attempt is current, because the flag
// that is_current reads is cleared first, whether or not verification succeeds.
zv::async::Task<zv::Result<UserInfo>> finalize_login(AuthGuard& auth, TokenResponse tokens) {
  auth->login_in_progress = false;
  auth->login_cancel.reset();  // the listener has ended already
  auto verified = co_await verify_with_cached_jwks(auth, tokens.access_token);
  if (!verified.ok()) {
    zv::log::error(kAuthTarget, "[auth] JWT verification failed: {}", verified.error());
    co_return verified;
  }
  // Stored only after verification, so a rejected token leaves an earlier session's tokens and
  // user untouched.
  auth->access_token = std::move(tokens.access_token);
  auth->refresh_token = std::move(tokens.refresh_token);
  auth->id_token = std::move(tokens.id_token);
  auth->user = copy_user_info(*verified);
  auth->expires_at = saturating_ms(now_ms(*auth), tokens.expires_in);
  // The test keeps the unsigned subtraction from wrapping: 300 logs 240, 45 logs 0.
  zv::log::info(kAuthTarget, "[auth] Tokens verified, refresh scheduled in {}s",
                tokens.expires_in > 60 ? tokens.expires_in - 60 : 0);
  co_return verified;
}

zv::async::Task<zv::Result<std::string>> auth_begin_login(zv::shell::AppHandle app,
                                                          std::shared_ptr<SharedAuth> shared,
                                                          std::optional<std::string> email) {
  if (email)
    zv::log::info(kCommandTarget, "[auth] PKCE login started (hint: {})", mask_email(*email));
  else
    zv::log::info(kCommandTarget, "[auth] PKCE login started");

  zv::Result<std::string> started = zv::err("");
  std::uint64_t attempt = 0;
  const zv::async::Executor ex = co_await boost::asio::this_coro::executor;
  {
    // The attempt number is read under the same hold that started it; read later, it could belong
    // to a newer attempt.
    auto auth = co_await shared->lock();
    started = begin_login(auth, shared, app, email, ex);
    attempt = auth->login_attempt;
  }
  if (!started.ok()) co_return started;

  // The browser opens with no lock held.
  zv::Status opened = zv::shell::plugins::open_private_with_system(app, *started);
  if (opened.ok()) {
    nlohmann::json pkce_started = nlohmann::json::object();
    pkce_started["authUrl"] = *started;
    // A lost event does not fail the command, as the address is also its return value.
    try {
      app.emit_raw("vorlix:pkce-started", pkce_started.dump());
    } catch (...) {
    }
    emit_state_change(app, StateChange{.screen = "login", .error = nullptr});
    co_return started;
  }

  zv::log::warn(kCommandTarget, "[auth] Failed to open system browser: {}", opened.error());
  {
    auto auth = co_await shared->lock();
    // Undone only if it is still this attempt (a cancel may have come first).
    if (is_current(auth, attempt)) {
      // Stops the listener and makes the completion task stale, so the browser error returned
      // below is the only one reported for this attempt.
      end_attempt(auth);
      auth->flow->transition_auth(auth_flow::LoggedOut{});
    }
  }
  started = zv::err("Konnte Browser nicht öffnen: " + opened.error());
  co_return started;
}

zv::async::Task<void> auth_cancel_login(zv::shell::AppHandle app,
                                        std::shared_ptr<SharedAuth> shared) {
  {
    auto auth = co_await shared->lock();
    // Read before end_attempt clears it. With no sign-in running, the flow is left as it is, so a
    // signed-in user is not moved to logged_out by a stray cancel.
    const bool running = auth->login_in_progress;
    end_attempt(auth);
    if (running) auth->flow->transition_auth(auth_flow::LoggedOut{});
  }
  zv::log::info(kCommandTarget, "[auth] PKCE login cancelled by user");
  emit_state_change(app, StateChange{.screen = "login", .error = nullptr});
}

}  // namespace vorlix::auth
