// Sign-in completion (callback -> tokens verified and stored) and one token
// refresh against the real OpenID provider of tests/peers, beside a bare
// token POST through the same HTTP client; the last entry reports the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "src/auth/auth.hpp"
#include "src/auth/login.hpp"
#include "src/auth/refresh.hpp"
#include "tests/auth/held_auth.hpp"
#include "tests/common/oidc_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The measured benchmarks share one provider and one manager, so tokens stored by one are there
// for the next. The peer is declared first because its address and CA certificate go into what
// held is built from.
struct Setup {
  zv::test::OidcPeer peer;
  std::unique_ptr<zv::test::HeldAuth> held;
  vorlix::auth::AuthManager* auth = nullptr;
  Setup() {
    vorlix::auth::AuthOptions options;
    options.http.extra_ca_pem = peer.ca_pem();
    held = std::make_unique<zv::test::HeldAuth>(
        vorlix::state::KeycloakConfig{peer.base_url(), "zarn", "zarn-vorlix-native",
                                      "https://x.test/"},
        options);
    auth = held->operator->();
    auth->session_active = true;
  }
  std::string token_url() const { return auth->oidc_base + "/token"; }
};

// Built on the first call and never deleted, so the provider outlives the benchmarks. They fetch
// it before their loops, which keeps its start-up out of the timings.
Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

// Each is written after its benchmark's loop. A benchmark that gives up returns before that and
// leaves 0, which is why BM_Ratios checks the bare figure before dividing.
double g_completion = 0, g_refresh = 0, g_bare = 0;  // seconds per operation

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Has to run first: it leaves in the manager the access and refresh tokens that the next two
// benchmarks dereference. The clock covers the code exchange, reading the reply and
// finalize_login.
void BM_SignInCompletion(benchmark::State& state) {
  auto& s = setup();
  double total = 0;
  for (auto _ : state) {
    // The browser part, not measured: the provider's code for a PKCE attempt.
    auto got = s.auth->http.send(zv::http::Request::get(s.peer.base_url() + "/peer/code"));
    if (!got.ok() || !got->is_success()) {
      state.SkipWithError("no code from the provider");
      return;
    }
    const auto code = nlohmann::json::parse(got->body);
    const auto start = Clock::now();
    zv::http::Request request = zv::http::Request::post(s.token_url());
    // Code, redirect address and verifier must come from the same provider reply, since PKCE ties
    // the code to the one verifier it was issued for.
    request.form({{"grant_type", "authorization_code"},
                  {"code", code["code"]},
                  {"redirect_uri", code["redirect_uri"]},
                  {"client_id", "zarn-vorlix-native"},
                  {"code_verifier", code["verifier"]}});
    auto answer = s.auth->http.send(request);
    auto tokens = vorlix::auth::read_token_response(answer->text());
    if (!tokens.ok()) {
      state.SkipWithError("token exchange failed");
      return;
    }
    auto user =
        zv::async::block_on(vorlix::auth::finalize_login(s.held->guard, std::move(tokens).value()));
    const double took = seconds_since(start);
    if (!user.ok()) {
      state.SkipWithError("verification failed");
      return;
    }
    state.SetIterationTime(took);
    total += took;
  }
  g_completion = total / static_cast<double>(state.iterations());
}

void BM_TokenRefresh(benchmark::State& state) {
  auto& s = setup();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto user = zv::async::block_on(
        vorlix::auth::refresh_tokens_forced(s.held->guard, *s.auth->access_token));
    const double took = seconds_since(start);
    if (!user.ok()) {
      state.SkipWithError(user.error().c_str());
      return;
    }
    state.SetIterationTime(took);
    total += took;
  }
  g_refresh = total / static_cast<double>(state.iterations());
}

void BM_BareTokenPost(benchmark::State& state) {
  auto& s = setup();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    zv::http::Request request = zv::http::Request::post(s.token_url());
    request.form({{"grant_type", "refresh_token"},
                  {"client_id", "zarn-vorlix-native"},
                  {"refresh_token", *s.auth->refresh_token}});
    auto answer = s.auth->http.send(request);
    const double took = seconds_since(start);
    // Parsed after the clock has stopped, so the bare figure holds only building, sending and
    // receiving the request.
    auto tokens = vorlix::auth::read_token_response(answer->text());
    if (!tokens.ok()) {
      state.SkipWithError("bare token POST failed");
      return;
    }
    // Without this store the next round would send a refresh token that has already been spent.
    s.auth->refresh_token = tokens->refresh_token;  // it rotates
    state.SetIterationTime(took);
    total += took;
  }
  g_bare = total / static_cast<double>(state.iterations());
}

// Turns seconds into milliseconds and ratios: 0.012 for completion and 0.004 for the bare POST
// give 12, 4 and a ratio of 3. The loop only satisfies the library; the counters are the result.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_bare);
  state.counters["completion_ms"] = g_completion * 1e3;
  state.counters["refresh_ms"] = g_refresh * 1e3;
  state.counters["bare_post_ms"] = g_bare * 1e3;
  state.counters["completion_per_bare"] = g_bare > 0 ? g_completion / g_bare : 0;
  state.counters["refresh_per_bare"] = g_bare > 0 ? g_refresh / g_bare : 0;
}

// The library runs these in the order of registration, which the stored tokens and the closing
// ratios both rely on. The fixed iteration counts also spare the trial calls used to find a count.
BENCHMARK(BM_SignInCompletion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TokenRefresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_BareTokenPost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
