// The connect command, its certificate and lease steps, and the preflight
// checks, against the fake backend and the scripted service.
#include <nlohmann/json.hpp>

#include "src/auth/auth_records.hpp"
#include "src/auth/login.hpp"
#include "src/auth/refresh.hpp"
#include "src/commands/preflight.hpp"
#include "src/commands/vpn.hpp"
#include "src/vpn/cert.hpp"
#include "src/vpn/lease.hpp"
#include "src/vpn/preflight.hpp"
#include "tests/auth/fake_idp.hpp"
#include "tests/common/oidc_peer.hpp"
#include "tests/vpn/connect/backend.hpp"
#include "tests/vpn/vpn_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
using namespace vorlix::vpn;
using namespace vorlix::app;
namespace {

using nlohmann::json;

// A request line's arguments: everything but its id and command.
json params_of(const std::string& line) {
  // Id and command are taken out so that an expected object lists just the arguments. A line that
  // is not JSON throws here and fails the test.
  json j = json::parse(line);
  j.erase("id");
  j.erase("cmd");
  return j;
}

// Fixture for the connect steps. ccd_ and brand_ are handed to the command at the time of the
// call, so a test chooses endpoint and mode by replacing them, mostly through backend_at(), and
// the signed-in state through sign_in() and sign_out(). The service side is the inherited fake_,
// whose received lines show what was sent over the pipe.
class Connect : public VpnTest {
 public:
  // Shortens the waits that the silent cases run into, so they end after fractions of a second.
  // The lease poll must stay well below the lease wait: 20 ms in 300 ms leaves room for the two or
  // more polls that the stale lease test expects.
  VpnDurations durations() override {
    VpnDurations d = VpnTest::durations();
    d.wan_ip_limit = 300ms;
    d.wan_ip_connect_timeout = 200ms;
    d.wan_ip_total_timeout = 300ms;
    d.stale_lease_wait = 300ms;
    d.stale_lease_poll = 20ms;
    return d;
  }
  // The base class goes first, since core(), the manager and fake_ are used right after it.
  void SetUp() override {
    VpnTest::SetUp();
    brand_ = core().brand;
    // Nothing answers the public-address refresh unless a test says so.
    with_vpn([](VpnManager& vpn) {
      // Port 1 on loopback stands for an address where nobody listens, so the refresh fails at
      // once instead of using up its limit.
      vpn.wan_ip_url = "https://127.0.0.1:1/wan-ip";
      return 0;
    });
    fake_->set_action("connect", Action::ok());  // the tunnel stays at connecting
  }

  // Limits no handshake on a busy machine reaches: a backend that answers
  // must never turn into a time-out here (the silent cases have their own).
  CcdClientOptions backend_client_options() const { return {20000ms, 30000ms, pki_->ca_pem()}; }

  // A backend on its own address (443 needs root) and a client for it.
  void backend_at(const std::string& host, const std::string& mode = "backend") {
    // The certificate is issued for this one host, so the client's host check passes just for the
    // address the backend listens on. The PKI has to exist before the backend, which is built from
    // it.
    pki_ = std::make_unique<zv::test::TestPki>(std::vector<std::string>{host});
    backend_ = std::make_unique<FakeBackend>(*pki_, host);
    // The profile carries a persist-key line and CRLF ends on purpose: a test that finds
    // "client\nremote x" at the service has shown that the text went through the filter. /api/ccd
    // gets no script here, so it answers 200 with an empty body, which the push takes as success.
    backend_->script("/api/config",
                     {200, R"({"ok":true,"config":"client\r\npersist-key\r\nremote x\n"})"});
    backend_->script("/api/cert", {200, R"({"cert":"CERT","key":"KEY"})"});
    const CcdClientOptions o = backend_client_options();
    // The comparison is exact. "Backend" or "off" leaves the client without a config endpoint.
    const bool backend_mode = mode == "backend";
    ccd_ = std::make_shared<CcdClient>(
        backend_->url("/api/ccd"),
        backend_mode ? std::optional(backend_->url("/api/config")) : std::nullopt, o);
    // The brand is shared and const, so the mode is changed in a copy. core()'s own brand keeps
    // its mode; just the calls that are given brand_ see the new one.
    auto b = std::make_shared<BrandConfig>(*core().brand);
    b->vpn.mode = mode;
    brand_ = b;
  }
  void sign_in(std::string email = "anna@example.com", std::string token = "tok-1") {
    // The coroutine takes what it needs as parameters, which are copied or moved into its frame.
    // Captures would stay in the lambda object and be gone if that ended before the coroutine.
    block_on(
        [](std::shared_ptr<SharedAuth> auth, std::string email, std::string token) -> Task<void> {
          auto locked = co_await auth->lock();
          UserInfo user;
          user.email = email;
          // This is the group the permission check looks for, letter case included.
          user.groups = {"vpn-access"};
          locked->user = user;
          locked->access_token = token;
          // Without a refresh token a 401 cannot be renewed, which the failure cases rely on.
          // Tests that want a renewal set one up themselves.
          locked->refresh_token.reset();
        }(core().auth, std::move(email), std::move(token)));
  }
  void sign_out() {
    block_on([](std::shared_ptr<SharedAuth> auth) -> Task<void> {
      auto locked = co_await auth->lock();
      locked->user.reset();
      locked->access_token.reset();
      locked->refresh_token.reset();
    }(core().auth));
  }
  void TearDown() override {
    // Has to run before the base class takes the core down, because it locks the core's auth
    // state.
    sign_out();
    VpnTest::TearDown();
  }

  commands::CommandResult run_connect() {
    auto& c = core();
    return block_on(
        commands::vpn_connect(app(), c.auth, c.vpn, ccd_, brand_, c.wan_ip, c.telemetry));
  }
  // Folds a result into one string: the JSON text for success, "null" for a plain connect, and "!"
  // plus the message for an error. The error code is lost here and is compared separately where it
  // matters.
  static std::string outcome(const commands::CommandResult& r) {
    return r ? r->dump() : "!" + r.error();
  }

  // Declared before backend_, so it is destroyed after it: members go in reverse order, and the
  // server never outlives the PKI it was built from at the end of a test.
  std::unique_ptr<zv::test::TestPki> pki_;
  std::unique_ptr<FakeBackend> backend_;
  // The starting client points to a port where nobody listens and has no config endpoint. A test
  // that forgets backend_at() therefore gets a connection error, not a request to a real host.
  std::shared_ptr<const CcdClient> ccd_ =
      std::make_shared<CcdClient>("https://127.0.0.1:1/api/ccd", std::nullopt);
  std::shared_ptr<const BrandConfig> brand_;
};

// The token check comes before everything else: no connecting screen, no request to the backend
// and no pipe connection. The listener stands in as the endpoint to make a stray request
// countable.
TEST_F(Connect, WithoutATokenNothingHappens) {
  zv::test::ConnectionProbe listener;
  ccd_ = std::make_shared<CcdClient>(
      "https://127.0.0.1:" + std::to_string(listener.port()) + "/api/ccd", std::nullopt);
  sign_out();
  EXPECT_EQ(outcome(run_connect()), "!Not authenticated");
  EXPECT_TRUE(screens().empty());
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_EQ(fake_->connections(), 0u);
}

TEST_F(Connect, BackendModeFetchesProfileAndCertificateThenConnects) {
  REQUIRE_PORT_443();
  backend_at("127.0.16.10");
  sign_in();
  zv::log::Capture log;
  EXPECT_EQ(outcome(run_connect()), "null");
  // A single screen event: the scripted reply accepts the connect but reports no tunnel, so the
  // state stays at Connecting and no further screen follows.
  EXPECT_EQ(screens(), (std::vector<std::string>{R"({"screen":"connecting"})"}));
  EXPECT_EQ(state(), VpnState::Connecting);

  auto connects = fake_->lines_of("connect");
  ASSERT_EQ(connects.size(), 1u);
  // persist-key and the carriage returns of the scripted profile are gone, so the service got the
  // filtered text and not the download.
  EXPECT_EQ(params_of(connects[0]), json({{"config", "client\nremote x"}}));
  auto certs = fake_->lines_of("set-cert");
  ASSERT_EQ(certs.size(), 1u);
  // The backend's answer has no ca field; the line still carries one, as an empty string.
  EXPECT_EQ(params_of(certs[0]), json({{"cert", "CERT"}, {"key", "KEY"}, {"ca", ""}}));
  EXPECT_EQ(fake_->lines_of("hello").size(), 1u);

  // Each backend request carried the token and a proof for its address.
  for (const char* path : {"/api/ccd", "/api/config", "/api/cert"}) {
    SCOPED_TRACE(path);
    auto seen = backend_->seen(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proof_problem, "");
    EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
    // The two are Authorization and DPoP; the backend leaves Host and Content-Length out of its
    // record.
    EXPECT_EQ(seen[0].headers.size(), 2u);
  }
  EXPECT_TRUE(
      log.contains("[ccd] Client cert sent to VPN service for External PKI (a***@example.com)"));
  EXPECT_TRUE(log.contains("[vpn] Client cert sent to VPN service"));
  // Neither certificate nor key may reach the log at whatever level. The search is case-sensitive,
  // so the scripted capitals do not collide with the word "cert" in the expected messages.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("CERT"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("KEY"), std::string::npos) << line.message;
  }

  // A second connect while the first is under way is refused by the manager.
  rebase();
  EXPECT_EQ(outcome(run_connect()), "!Already connecting");
  // After rebase() just the second run's events count. The connecting screen is sent before the
  // manager is asked, so the refusal shows as a step back to preflight, with "VPN: " put before
  // the message that the caller gets bare.
  EXPECT_EQ(screens(), (std::vector<std::string>{
                           R"({"screen":"connecting"})",
                           R"({"screen":"preflight","error":"VPN: Already connecting"})"}));
}

// The mode is compared exactly, so "Backend" means neither profile nor certificate, and the
// connect goes out with an empty config. In backend mode a user without a mail address still gets
// the profile, but no certificate is asked for. In both cases the connect itself succeeds.
TEST_F(Connect, OtherModesAndUsersWithoutMailSkipProfileOrCertificate) {
  REQUIRE_PORT_443();
  struct Case {
    std::string host, mode, email, config;
    bool config_asked, cert_asked;
  };
  const std::vector<Case> cases = {
      {"127.0.16.11", "Backend", "anna@example.com", "", false, false},
      {"127.0.16.12", "backend", "", "client\nremote x", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.email);
    fresh();
    backend_at(c.host, c.mode);
    sign_in(c.email);
    zv::log::Capture log;
    EXPECT_EQ(outcome(run_connect()), "null");
    auto connects = fake_->lines_of("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(params_of(connects[0])["config"], c.config);
    EXPECT_EQ(backend_->seen("/api/config").size(), c.config_asked ? 1u : 0u);
    EXPECT_EQ(backend_->seen("/api/cert").size(), c.cert_asked ? 1u : 0u);
    EXPECT_TRUE(fake_->lines_of("set-cert").empty());
    // A skipped certificate step is silent. A "Connecting without client cert" line would mean
    // that the step had run and failed.
    EXPECT_FALSE(log.contains("client cert"));
  }
}

TEST_F(Connect, BackendFailuresEndOnTheirScreens) {
  REQUIRE_PORT_443();
  struct Case {
    std::string host, path;
    Script script;
    std::string result, screen;
    // Cases that leave this out expect Other, so a plain backend error must not come back with a
    // more telling code.
    zv::Code code = zv::Code::Other;  // what the page command's caller receives
  };
  // The screen text names the failing step before the message: "CCD: " for the push, "VPN Config:
  // " for the download. A 401 differs by step. At the push a failed refresh replaces the error and
  // leads to the login screen; at the download the caller keeps token_expired with its code and
  // stays on the preflight screen.
  const std::vector<Case> cases = {
      {"127.0.16.13",
       "/api/ccd",
       {503, "busy"},
       "!CCD API error 503 Service Unavailable: busy",
       R"({"screen":"preflight","error":"CCD: CCD API error 503 Service Unavailable: busy"})"},
      // No refresh token: the refresh fails and the session is over.
      {"127.0.16.14",
       "/api/ccd",
       {401, ""},
       "!No refresh token",
       R"({"screen":"login","user":null,"error":"Sitzung abgelaufen. Bitte neu anmelden."})"},
      // At the profile a failed refresh keeps the download's own answer.
      {"127.0.16.15",
       "/api/config",
       {401, ""},
       "!token_expired",
       R"({"screen":"preflight","error":"VPN Config: token_expired"})",
       TokenExpired},
      // A profile the filter refuses never reaches the service.
      {"127.0.16.25",
       "/api/config",
       {200, R"({"ok":true,"config":"client\n<up>\n/bin/sh\n</up>\n"})"},
       "!VPN profile refused: line 2 opens a block that is not allowed",
       R"({"screen":"preflight","error":"VPN Config: VPN profile refused: line 2 opens a block that is not allowed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fresh();
    backend_at(c.host);
    // Has to follow backend_at(), which sets its own answer for /api/config; the later script
    // replaces it.
    backend_->script(c.path, c.script);
    sign_in();
    const commands::CommandResult result = run_connect();
    EXPECT_EQ(outcome(result), c.result);
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(screens(), (std::vector<std::string>{R"({"screen":"connecting"})", c.screen}));
    EXPECT_TRUE(fake_->lines_of("connect").empty());
    // Push and download both come before the first contact with the service, so a failure in
    // either leaves the pipe unopened.
    EXPECT_EQ(fake_->connections(), 0u);
  }
}

TEST_F(Connect, WithoutTheServiceTheStepsWarnAndTheConnectFails) {
  REQUIRE_PORT_443();
  backend_at("127.0.16.16");
  sign_in();
  // Takes the service end of the pipe away, so opening it fails with "No such file or directory".
  fake_.reset();
  zv::log::Capture log;
  const std::string pipe_error =
      "Cannot connect to VPN service pipe: No such file or directory (os error 2)";
  EXPECT_EQ(outcome(run_connect()), "!VPN Service nicht erreichbar: " + pipe_error);
  EXPECT_EQ(backend_->seen("/api/cert").size(), 1u);  // the request is still made
  auto warnings = log.messages(zv::log::Level::Warn);
  // The order of the warnings is the order of the steps: certificate, hello, connect. The first
  // two failures are logged and passed over; the third ends the run and is the one the caller
  // receives.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "[vpn] Pipe connect for set-cert failed: " + pipe_error,
                "[ccd] set-cert rejected: Some(\"Not connected to VPN service\")",
                "[vpn] Pipe connect for hello failed: " + pipe_error,
                "[vpn] hello command failed (older service?): Not connected to VPN service",
                "[vpn] VPN connect failed: VPN Service nicht erreichbar: " + pipe_error}));
  EXPECT_EQ(screens().back(),
            R"({"screen":"preflight","error":"VPN: VPN Service nicht erreichbar: )" + pipe_error +
                R"("})");
}

TEST_F(Connect, ASilentPublicAddressServiceOnlyDelays) {
  REQUIRE_PORT_443();
  backend_at("127.0.16.17");
  sign_in();
  // Counts connections and never answers, so the address refresh has to run into its 300 ms limit
  // set in durations().
  zv::test::ConnectionProbe silent;
  with_vpn([&](VpnManager& vpn) {
    vpn.wan_ip_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/wan-ip";
    return 0;
  });
  EXPECT_EQ(outcome(run_connect()), "null");
  // At least one connection proves that the address was really asked for; the number of attempts
  // is left open. The connect line below shows that the time-out did not stop the run.
  EXPECT_GE(silent.connections(), 1);
  EXPECT_EQ(fake_->lines_of("connect").size(), 1u);
}

// A refused token is renewed at the real provider and the push repeated once.
TEST_F(Connect, ARefusedTokenIsRenewedOnceAtTheProvider) {
  REQUIRE_PORT_443();
  // With the mode "off" neither profile nor certificate is requested, so the push is the one
  // backend step that uses the token.
  backend_at("127.0.16.19", "off");
  // Held by pointer so that the provider can be taken down in the middle of the test.
  auto peer = std::make_unique<zv::test::OidcPeer>();
  // A sign-in at the provider, stored as the sign-in command stores it.
  auto client = zv::http::Client::build({.extra_ca_pem = peer->ca_pem()}).value();
  auto signed_in =
      client.send(zv::http::Request::get(peer->base_url() + zv::test::OidcPeer::kSignInPath));
  ASSERT_TRUE(signed_in.ok()) << signed_in.failure().message;
  auto tokens = read_token_response(signed_in->body);
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  // Copied now, because the token response is moved into the coroutine below.
  const std::string first_token = tokens->access_token;
  auto stored =
      block_on([](std::shared_ptr<SharedAuth> auth, KeycloakConfig k, std::string ca,
                  TokenResponse t) -> Task<zv::Result<UserInfo>> {
        auto locked = co_await auth->lock();
        AuthOptions o;
        o.http.extra_ca_pem = std::move(ca);
        // The flow object is carried over from the manager that is about to be replaced, so the
        // new one goes on with the same flow. It must be fetched before the assignment overwrites
        // it.
        auto flow = locked->flow;
        *locked = AuthManager(std::move(k), std::move(flow), std::move(o));
        locked->session_active = true;  // as the sign-in command begins it
        co_return co_await finalize_login(locked, std::move(t));
      }(core().auth,
                                   KeycloakConfig{peer->base_url(), "zarn", "zarn-vorlix-native",
                                                  peer->logged_out_url()},
                                   peer->ca_pem(), std::move(*tokens)));
  ASSERT_TRUE(stored.ok()) << stored.error();

  // Refuses just one request. The repeated push finds no script for the path and gets the default
  // 200.
  backend_->once("/api/ccd", {401, ""});
  EXPECT_EQ(outcome(run_connect()), "null");
  auto pushes = backend_->seen("/api/ccd");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].authorization, "Bearer " + first_token);
  // Read back under the lock, as the renewal stored it. It must differ from the first token and be
  // the one the second push carried; the proofs of both pushes are checked against the token sent
  // with them.
  const std::string renewed = block_on([](std::shared_ptr<SharedAuth> auth) -> Task<std::string> {
    auto locked = co_await auth->lock();
    co_return locked->access_token.value_or("");
  }(core().auth));
  EXPECT_NE(renewed, first_token);
  EXPECT_EQ(pushes[1].authorization, "Bearer " + renewed);
  for (const auto& p : pushes) EXPECT_EQ(p.proof_problem, "");

  // With the provider gone the renewal fails and the session ends; this
  // happens before the service is asked for anything.
  rebase();
  backend_at("127.0.16.24", "off");
  peer.reset();
  backend_->once("/api/ccd", {401, ""});
  const auto result = outcome(run_connect());
  EXPECT_EQ(result, "!token_refresh_network_error");
  EXPECT_EQ(screens().back(),
            R"({"screen":"login","user":null,"error":"Sitzung abgelaufen. Bitte neu anmelden."})");
  // No second push: without a new token there is nothing to repeat it with.
  EXPECT_EQ(backend_->seen("/api/ccd").size(), 1u);
}

// A refused token whose renewal does not bring the push through: the connect
// ends with what the renewal or the repeated push said, code and all, so the
// caller tells an ended session from a provider it could not reach.
TEST_F(Connect, TheRenewalsOutcomeReachesTheCallerWhole) {
  REQUIRE_PORT_443();
  struct Case {
    std::string host;
    int renewal;  // the provider's status for the refresh
    std::string result, screen;
    zv::Code code;
  };
  const std::string session_over =
      R"({"screen":"login","user":null,"error":"Sitzung abgelaufen. Bitte neu anmelden."})";
  // 400 means the provider rejected the refresh token, 503 that it could not serve the request.
  // Both lead to the login screen, so the caller can tell them apart only by message and code.
  // With 200 the renewal works, the second push is refused too, and the run ends on the preflight
  // screen with TokenExpired.
  const Case cases[] = {
      {"127.0.16.40", 400, "!Sitzung abgelaufen", session_over, SessionCleared},
      {"127.0.16.41", 503, "!token_refresh_network_error", session_over, zv::Code::Network},
      // Renewed, and the backend refuses the new token as well.
      {"127.0.16.42", 200, "!token_expired",
       R"({"screen":"preflight","error":"CCD: token_expired"})", TokenExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fresh();
    backend_at(c.host, "off");
    // A standing answer, not once(): the repeated push after a successful renewal must be refused
    // as well.
    backend_->script("/api/ccd", {401, ""});
    FakeIdp idp;
    idp.answer(c.renewal, c.renewal == 200 ? idp.token_response("anna@example.com") : "{}");
    block_on([](std::shared_ptr<SharedAuth> auth, std::string base, std::string ca) -> Task<void> {
      auto locked = co_await auth->lock();
      AuthOptions o;
      o.http.extra_ca_pem = std::move(ca);
      *locked = AuthManager(KeycloakConfig{base, "zarn", "zarn-vorlix-native", base + "/bye"},
                            locked->flow, std::move(o));
      locked->session_active = true;
      // The session is put together by hand: an access token the backend refuses and a refresh
      // token to renew it with. No user is set, since the push needs just the token.
      locked->access_token = "refused";
      locked->refresh_token = "rt";
    }(core().auth, idp.base(), idp.ca()));
    const commands::CommandResult result = run_connect();
    EXPECT_EQ(outcome(result), c.result);
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(screens().back(), c.screen);
    // One refresh per run, even when the new token is refused too; otherwise a backend that
    // answers 401 for good would keep the two in a loop.
    EXPECT_EQ(idp.token_requests(), 1);
    // The push is repeated only after a successful renewal: 2 requests for the 200 case, 1 for 400
    // and 503.
    EXPECT_EQ(backend_->seen("/api/ccd").size(), c.renewal == 200 ? 2u : 1u);
    EXPECT_TRUE(fake_->lines_of("connect").empty());
  }
}

// A certificate request that fails in transport ends with the transfer's
// code (nothing listens at that address).
TEST_F(Connect, AnUnreachableCertificateServiceKeepsItsCode) {
  // Binds no port, so this one runs without root. The CA text can stay empty because the
  // connection fails before TLS begins.
  const CcdClient ccd("https://127.0.16.43/api/ccd", "https://127.0.16.43/api/config",
                      {5000ms, 10000ms, ""});
  const CertOutcome outcome = block_on(fetch_client_cert(ccd, ipc_, "tok-c", "anna@example.com"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.code(), zv::Code::Connect) << outcome.error();
}

// The certificate hand-over on its own.
TEST_F(Connect, CertificateRepliesAndTheirOutcomes) {
  REQUIRE_PORT_443();
  backend_at("127.0.16.18");
  // The profile endpoint names a port; the certificate request ignores it.
  ccd_ = std::make_shared<CcdClient>(
      backend_->url("/api/ccd"), "https://127.0.16.18:8443/api/config", backend_client_options());
  // The proof must name the address that is really asked, without the 8443 of the profile
  // endpoint. It is set before the first request, since the handler reads this map under a lock
  // that a write from here does not take.
  backend_->htu["/api/cert"] = "https://127.0.16.18/api/cert";
  struct Case {
    Script reply;
    Action set_cert;
    std::vector<std::string> logs;
    std::string ca;  // of the set-cert line, when one is sent
  };
  const std::string without = "[vpn] Cert error: no cert field — connecting without cert";
  // A field counts only if it is a string: a numeric cert is the same as none, and so is a reply
  // that is no object. A ca of 7 is merely dropped and sent as "". When the service turns the
  // certificate down, its error text appears as Some("no slot"), and a reply without one as None.
  // Every failure ends in a warning and a connect without certificate.
  const std::vector<Case> cases = {
      {{200, R"({"cert":"C","key":"K","ca":"A"})"},
       Action::ok(),
       {"[ccd] Client cert sent to VPN service for External PKI (a***@example.com)",
        "[vpn] Client cert sent to VPN service"},
       "A"},
      {{200, R"({"cert":"C","key":"K","ca":7})"},
       Action::ok(),
       {"[ccd] Client cert sent to VPN service for External PKI (a***@example.com)",
        "[vpn] Client cert sent to VPN service"},
       ""},
      {{200, R"({"cert":1,"key":"K"})"}, Action::ok(), {without}, ""},
      {{200, R"([{"cert":"C","key":"K"}])"}, Action::ok(), {without}, ""},
      {{200, R"("text")"}, Action::ok(), {without}, ""},
      {{200, R"({"cert":"C"})"},
       Action::ok(),
       {"[vpn] Cert error: no key field — connecting without cert"},
       ""},
      {{401, ""}, Action::ok(), {"[vpn] Connecting without client cert"}, ""},
      {{200, R"({"cert":"C","key":"K"})"},
       Action::refuse("no slot"),
       {"[ccd] set-cert rejected: Some(\"no slot\")", "[vpn] Connecting without client cert"},
       ""},
      {{200, R"({"cert":"C","key":"K"})"},
       Action::ok({{"ok", false}}),
       {"[ccd] set-cert rejected: None", "[vpn] Connecting without client cert"},
       ""},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    backend_->script("/api/cert", c.reply);
    fake_->set_action("set-cert", c.set_cert);
    // fake_ keeps its lines over the whole loop, so the count before the call tells whether this
    // case sent one. Without it a case that sends nothing would be compared with the line of an
    // earlier case.
    const std::size_t sent_before = fake_->lines_of("set-cert").size();
    zv::log::Capture log;
    // The step returns nothing that is checked here; its outcome is read from the log, the
    // backend's record and the lines at the service.
    block_on(hand_over_client_cert(core().vpn, *ccd_, "tok-c", "anna@example.com"));
    std::vector<std::string> got;
    for (auto& l : log.lines())
      if (l.message.starts_with("[vpn] ") || l.message.starts_with("[ccd] "))
        got.push_back(l.message);
    EXPECT_EQ(got, c.logs);
    // Exactly one more request per case. This includes the 401, which is not renewed or repeated
    // in this step.
    EXPECT_EQ(backend_->seen("/api/cert").size(), ++requests);
    auto lines = fake_->lines_of("set-cert");
    if (lines.size() > sent_before) {
      EXPECT_EQ(params_of(lines.back())["ca"], c.ca);
    }
  }
  for (const auto& s : backend_->seen("/api/cert")) EXPECT_EQ(s.proof_problem, "");
}

// The lease step on its own.
TEST_F(Connect, HelloAndStaleLeases) {
  struct Case {
    std::function<void(FakeService&)> script;
    std::vector<std::string> warnings;
    std::size_t cleanups;
  };
  // A hello that fails is only a warning, and one without an error text is reported as "hello
  // failed". A stale lease leads to one cleanup-stale and then to polling get-status until the old
  // state is gone. With a service that stays "connected" the wait runs out; the 5s in that warning
  // is fixed text, while this fixture waits 300 ms.
  const std::vector<Case> cases = {
      {[](FakeService& f) { f.set_action("hello", Action::refuse("busy")); },
       {"[vpn] hello command failed (older service?): busy"},
       0},
      {[](FakeService& f) {
         f.set_action("hello", Action::ok({{"ok", false}}));
       },
       {"[vpn] hello command failed (older service?): hello failed"},
       0},
      {[](FakeService&) {}, {}, 0},
      {[](FakeService& f) {
         f.set_stale_lease(true);
         f.set_action("get-status", Action::ok({{"state", "connected"}}));
       },
       {"[vpn] stale lease from previous instance — dispatching cleanup-stale",
        "[vpn] cleanup-stale wait timeout after 5s — service still in state 'connected'"},
       1},
      {[](FakeService& f) {
         f.set_stale_lease(true);
         f.set_action("cleanup-stale", Action::refuse("nope"));
         // The refused cleanup does not skip the wait, so a reply without a state is needed to end
         // it.
         f.set_action("get-status", Action::ok());  // no state: the wait ends at once
       },
       {"[vpn] stale lease from previous instance — dispatching cleanup-stale",
        "[vpn] cleanup-stale failed: nope"},
       1},
  };
  for (const auto& c : cases) {
    fresh();
    c.script(*fake_);
    zv::log::Capture log;
    block_on(take_service_lease(core().vpn));
    EXPECT_EQ(log.messages(zv::log::Level::Warn), c.warnings);
    EXPECT_EQ(fake_->lines_of("cleanup-stale").size(), c.cleanups);
    const auto polls = fake_->lines_of("get-status").size();
    // Picks out the time-out case by its second warning. There the polling must have gone on more
    // than once; in the others it may happen at most once, and not at all when no cleanup was
    // sent.
    if (c.warnings.size() == 2 && c.warnings[1].find("timeout") != std::string::npos) {
      EXPECT_GE(polls, 2u);
    } else {
      EXPECT_LE(polls, c.cleanups);
    }
  }
}

}  // namespace
}  // namespace vorlix::testing

namespace vorlix::testing {
namespace {

// Adds to the connect fixture a recording of the "flow:preflight" events and helpers that take the
// signed-in state apart, so that permission and token can be missing independently of each other.
class Preflight : public Connect {
 public:
  void SetUp() override {
    Connect::SetUp();
    // Listening comes before rebase(), so the events counted by since() start with the test's own
    // actions.
    core().listen("flow:preflight");
    rebase();
  }
  // Calls the checks directly, past the commands, and so returns the items without driving the
  // flow.
  std::vector<PreflightItem> run() {
    auto& c = core();
    return block_on(run_preflight_checks(c.auth, c.vpn, ccd_, brand_));
  }
  // Puts an item into one line of label, status and detail, with "-" for a missing detail, so that
  // a case can be compared as a list of strings.
  static std::vector<std::string> lines(const std::vector<PreflightItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.label + " " + i.status + " " + i.detail.value_or("-"));
    return out;
  }
  void set_groups(std::vector<std::string> groups) {
    block_on([](std::shared_ptr<SharedAuth> auth, std::vector<std::string> g) -> Task<void> {
      auto locked = co_await auth->lock();
      // Dereferences the user, so sign_in() must have come first.
      locked->user->groups = std::move(g);
    }(core().auth, std::move(groups)));
  }
  void drop_token() {
    block_on([](std::shared_ptr<SharedAuth> auth) -> Task<void> {
      auto locked = co_await auth->lock();
      // User and groups stay, which leaves somebody who has the permission but no token.
      locked->access_token.reset();
    }(core().auth));
  }
};

TEST_F(Preflight, ChecksAndTheirDetails) {
  REQUIRE_PORT_443();
  backend_at("127.0.16.20");
  backend_->script("/health", {200, "up"});
  // The certificate of the backend does not matter for this client: nobody listens at its address,
  // so the connection is refused before TLS.
  const auto refused = std::make_shared<CcdClient>("https://127.0.16.21/api/ccd", std::nullopt,
                                                   backend_client_options());
  // Kept aside because some cases replace ccd_, and the loop has to put the working client back.
  const auto up = ccd_;
  const std::string ok1 = "VPN-Berechtigung pass vpn-access Gruppe";
  const std::string no1 = "VPN-Berechtigung fail Keine Berechtigung";
  const std::string ok2 = "VPN-Dienst pass Bereit", no2 = "VPN-Dienst fail Dienst nicht erreichbar";
  const std::string ok3 = "VPN-Server pass Erreichbar";
  const std::string no3 = "VPN-Server fail Nicht erreichbar: Verbindung abgelehnt";
  struct Case {
    std::string name;
    std::function<void(Preflight&)> arrange;
    std::vector<std::string> expected;
  };
  // The route line looks at the permission before the server, the configuration line at the server
  // before the permission; the case with both missing shows this. A missing token fails the routes
  // alone. The state of the local service affects neither, and an empty state counts as not
  // reachable. Outside backend mode the configuration line is left out, so that list has four
  // entries.
  const std::vector<Case> cases = {
      {"everything up",
       [](Preflight& t) { t.sign_in(); },
       {ok1, ok2, ok3, "VPN-Routen pass Bereit", "VPN-Konfiguration pass Verfügbar"}},
      {"nobody signed in",
       [](Preflight&) {},
       {no1, ok2, ok3, "VPN-Routen fail Berechtigung fehlt",
        "VPN-Konfiguration fail Berechtigung fehlt"}},
      {"group in other letter case",
       [](Preflight& t) {
         t.sign_in();
         t.set_groups({"VPN-Access"});
       },
       {no1, ok2, ok3, "VPN-Routen fail Berechtigung fehlt",
        "VPN-Konfiguration fail Berechtigung fehlt"}},
      {"no token",
       [](Preflight& t) {
         t.sign_in();
         t.drop_token();
       },
       {ok1, ok2, ok3, "VPN-Routen fail Nicht authentifiziert",
        "VPN-Konfiguration pass Verfügbar"}},
      {"server refused",
       [&](Preflight& t) {
         t.sign_in();
         t.ccd_ = refused;
       },
       {ok1, ok2, no3, "VPN-Routen fail Server offline", "VPN-Konfiguration fail Server offline"}},
      {"server refused, nobody signed in",
       [&](Preflight& t) { t.ccd_ = refused; },
       {no1, ok2, no3, "VPN-Routen fail Berechtigung fehlt",
        "VPN-Konfiguration fail Server offline"}},
      {"service absent",
       [](Preflight& t) {
         t.sign_in();
         t.fake_.reset();
       },
       {ok1, no2, ok3, "VPN-Routen pass Bereit", "VPN-Konfiguration pass Verfügbar"}},
      {"service silent on get-status",
       [](Preflight& t) {
         t.sign_in();
         t.fake_->set_action("get-status", Action::never());
       },
       {ok1, no2, ok3, "VPN-Routen pass Bereit", "VPN-Konfiguration pass Verfügbar"}},
      {"service answers with an empty state",
       [](Preflight& t) {
         t.sign_in();
         t.fake_->set_action("get-status", Action::ok({{"state", ""}}));
       },
       {ok1, no2, ok3, "VPN-Routen pass Bereit", "VPN-Konfiguration pass Verfügbar"}},
      {"other mode",
       [](Preflight& t) {
         t.sign_in();
         auto b = std::make_shared<BrandConfig>(*t.brand_);
         b->vpn.mode = "Backend";
         t.brand_ = b;
       },
       {ok1, ok2, ok3, "VPN-Routen pass Bereit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Short replies from the pipe client so the silent service fails quickly.
    auto o = client_options();
    o.durations.reply_timeout = 300ms;
    ipc_ = std::make_shared<VpnIpcClient>(core().runtime.executor(), o);
    // The manager gets the same short-limit client, because the checks reach the service through
    // it. Replacing ipc_ alone would leave the silent case waiting for the normal reply limit.
    with_vpn([&](VpnManager& vpn) {
      vpn.ipc = ipc_;
      return 0;
    });
    // Client, brand and sign-in are put back for each case before arrange() runs, which then
    // changes just what its name says. Signing out here is why the cases with a user begin with
    // sign_in().
    ccd_ = up;
    brand_ = core().brand;
    auto b = std::make_shared<BrandConfig>(*core().brand);
    b->vpn.mode = "backend";
    brand_ = b;
    sign_out();
    c.arrange(*this);
    zv::log::Capture log;
    auto items = run();
    EXPECT_EQ(lines(items), c.expected);
    std::size_t passed = 0;
    // Counts from the expected lines what the summary must say: "no token" has one failure in five
    // lines and gives 4/5, "other mode" passes all its four lines and gives 4/4.
    for (auto& l : c.expected) passed += l.find(" pass ") != std::string::npos;
    EXPECT_TRUE(log.contains("[preflight] " + std::to_string(passed) + "/" +
                             std::to_string(c.expected.size()) + " passed"));
    if (c.name == "service absent") {
      // The check must report the absent service without leaving the client marked as connected.
      EXPECT_FALSE(block_on(ipc_->is_connected()));
    }
  }
}

TEST_F(Preflight, TheRunDrivesTheFlowAndNamesTheFirstBlocker) {
  REQUIRE_PORT_443();
  backend_at("127.0.16.22");
  backend_->script("/health", {200, "up", "", true});  // held until released
  auto& c = core();
  sign_in();

  // Both running steps arrive while the probe is still unanswered.
  std::atomic<bool> done{false};
  // Spawned instead of blocked on, because the test has to look at the events while the run is
  // stuck in its probe. The flag is atomic since the run may end on another thread.
  zv::async::spawn(c.runtime.executor(), [](Preflight* t, std::atomic<bool>* done) -> Task<void> {
    auto& c = t->core();
    co_await commands::preflight_run(t->app(), c.auth, c.vpn, t->ccd_, t->brand_, c.preflight_turn);
    *done = true;
  }(this, &done));
  // The backend records a request before it holds the answer, so this returns while the probe is
  // still open. From then on the first two steps must have been sent.
  ASSERT_TRUE(backend_->wait_for("/health", 1));
  EXPECT_EQ(since("flow:preflight"),
            (std::vector<std::string>{
                R"({"state":"running","phase":"auth","completed":0,"total":3})",
                R"({"state":"running","phase":"network","completed":1,"total":3})"}));
  backend_->release();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  auto events = since("flow:preflight");
  // Three running steps count completed from 0 to 2, and the final state is the fourth event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], R"({"state":"running","phase":"config","completed":2,"total":3})");
  EXPECT_TRUE(events[3].starts_with(R"({"state":"ready")")) << events[3];

  // The list command gives the same lines and leaves the flow alone.
  rebase();
  // Replaces the held script. The earlier release() also stays in force for this backend, so a
  // held answer would no longer wait.
  backend_->script("/health", {200, "up"});
  commands::CommandResult list = block_on(commands::preflight(c.auth, c.vpn, ccd_, brand_));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 5u);
  for (const auto& item : *list) EXPECT_EQ(item["status"], "pass") << item.dump();
  EXPECT_TRUE(since("flow:preflight").empty());

  // Without the permission and with the server down the permission decides.
  sign_out();
  ccd_ = std::make_shared<CcdClient>("https://127.0.16.23/api/ccd", std::nullopt);
  rebase();
  // The run itself succeeds even though checks fail; the failure is told through the last flow
  // event alone.
  ASSERT_TRUE(
      block_on(commands::preflight_run(app(), c.auth, c.vpn, ccd_, brand_, c.preflight_turn)).ok());
  events = since("flow:preflight");
  ASSERT_FALSE(events.empty());
  const json last = json::parse(events.back());
  EXPECT_EQ(last["state"], "failed");
  // Both the permission and the server fail here. The blocker is the first failing line in the
  // order of the checks, written as label, colon and detail.
  EXPECT_EQ(last["blocker"], "VPN-Berechtigung: Keine Berechtigung");
}

TEST_F(Preflight, ASecondRunWaitsUntilTheFirstHasEnded) {
  REQUIRE_PORT_443();
  backend_at("127.0.16.26");
  backend_->script("/health", {200, "up", "", true});  // held until released
  auto& c = core();
  sign_in();

  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    // Both runs are given the same preflight_turn, which is what makes the second wait for the
    // first. With one of their own each, their events could mix.
    zv::async::spawn(c.runtime.executor(), [](Preflight* t, std::atomic<int>* done) -> Task<void> {
      auto& c = t->core();
      co_await commands::preflight_run(t->app(), c.auth, c.vpn, t->ccd_, t->brand_,
                                       c.preflight_turn);
      ++*done;
    }(this, &done));
  }
  ASSERT_TRUE(backend_->wait_for("/health", 1));
  // While the first run waits for its probe, the second has taken no step.
  EXPECT_EQ(since("flow:preflight").size(), 2u);
  // Frees the second run's probe too: the release is not taken back, so its answer is no longer
  // held although the script still asks for it.
  backend_->release();
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  const std::vector<std::string> events = since("flow:preflight");
  ASSERT_EQ(events.size(), 8u);
  // Each run must fill four neighbouring places, 0 to 3 for one and 4 to 7 for the other. Mixed
  // runs could also give eight events, but not in this order.
  for (std::size_t run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(events[run * 4], R"({"state":"running","phase":"auth","completed":0,"total":3})");
    EXPECT_EQ(events[run * 4 + 1],
              R"({"state":"running","phase":"network","completed":1,"total":3})");
    EXPECT_EQ(events[run * 4 + 2],
              R"({"state":"running","phase":"config","completed":2,"total":3})");
    EXPECT_TRUE(events[run * 4 + 3].starts_with(R"({"state":"ready")")) << events[run * 4 + 3];
  }
}

}  // namespace
}  // namespace vorlix::testing
