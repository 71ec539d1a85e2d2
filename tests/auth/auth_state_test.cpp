/*
 * Exercises the sign-in state and the functions that read or change it: endpoint derivation,
 * refusal of unusable providers, session clearing, email masking, payload decoding and
 * diagnostics. Most tests build a HeldAuth, set fields directly through it and pass its guard to
 * the function under test. The refusal tests point the configuration at a local probe and count
 * connections, so they show that nothing was sent and not merely that an error came back. Log
 * checks depend on whether the capture is created before or after the manager.
 */
#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "base/log.hpp"
#include "src/auth/auth.hpp"
#include "tests/auth/held_auth.hpp"
#include "tests/common/tls_server.hpp"

namespace {

using nlohmann::json;
using vorlix::auth::AuthManager;
using vorlix::state::KeycloakConfig;
using zv::test::HeldAuth;

const KeycloakConfig kConfig{"https://idp.corp.test", "zarn", "zarn-vorlix-native",
                             "https://portal.corp.test/logged-out"};

// An unsigned token around the given payload text.
std::string token_with(const std::string& payload) {
  // Only the middle part varies; the first and last are fixed text. The result suits code that
  // decodes the payload without checking a signature.
  return "eyJhbGciOiJSUzI1NiJ9." + zv::base64url_encode(payload) + ".c2ln";
}

TEST(AuthManager, DerivesEndpointsWithoutNormalising) {
  auto flow = std::make_shared<vorlix::state::FlowOrchestrator>();
  AuthManager plain(kConfig, flow);
  EXPECT_EQ(plain.oidc_base, "https://idp.corp.test/realms/zarn/protocol/openid-connect");
  EXPECT_EQ(plain.issuer, "https://idp.corp.test/realms/zarn");
  EXPECT_EQ(plain.post_logout_redirect, "https://portal.corp.test/logged-out");
  EXPECT_FALSE(plain.session_active || plain.login_in_progress || plain.user || plain.access_token);
  EXPECT_EQ(plain.refresh_failures, 0u);

  // The base URL is joined as given, so a trailing slash yields "//realms". The issuer gets the
  // same double slash as the endpoint base.
  KeycloakConfig slash = kConfig;
  slash.url = "https://idp.corp.test/";
  AuthManager doubled(slash, flow);
  EXPECT_EQ(doubled.oidc_base, "https://idp.corp.test//realms/zarn/protocol/openid-connect");
  EXPECT_EQ(doubled.issuer, "https://idp.corp.test//realms/zarn");
}

TEST(AuthManager, PlainHttpProviderIsNeverContacted) {
  zv::test::ConnectionProbe probe;
  KeycloakConfig config = kConfig;
  config.url = "http://127.0.0.1:" + std::to_string(probe.port());
  HeldAuth auth(config);

  auto user =
      zv::async::block_on(vorlix::auth::verify_with_cached_jwks(auth.guard, token_with("{}")));
  ASSERT_FALSE(user.ok());
  // rfind with start 0 tests for a prefix. The wording after it is left open, while the probe's
  // count proves that no connection was opened.
  EXPECT_EQ(
      user.error().rfind("JWKS refresh failed and cache hard-expired: JWKS fetch failed: ", 0), 0u)
      << user.error();
  EXPECT_EQ(probe.connections(), 0);
}

TEST(AuthManager, ClientThatCannotBeBuiltRefusesEverything) {
  zv::test::ConnectionProbe probe;
  KeycloakConfig config = kConfig;
  config.url = "https://127.0.0.1:" + std::to_string(probe.port());
  // The capture must exist before HeldAuth is built, because the error is logged during
  // construction and is read before any request is made.
  zv::log::Capture log;
  vorlix::auth::AuthOptions options;
  options.http.extra_ca_pem = "not a certificate";  // makes the build fail
  HeldAuth auth(config, options);

  auto errors = log.messages(zv::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[auth] HTTP client could not be built", 0), 0u) << errors[0];
  auto user =
      zv::async::block_on(vorlix::auth::verify_with_cached_jwks(auth.guard, token_with("{}")));
  ASSERT_FALSE(user.ok());
  // Each layer puts its own context in front, from verification through the key fetch down to the
  // build failure, so the root cause stays readable at the end.
  EXPECT_EQ(
      user.error(),
      "JWKS refresh failed and cache hard-expired: JWKS fetch failed: HTTP client unavailable: "
      "extra CA holds no PEM certificate");
  EXPECT_EQ(probe.connections(), 0);
}

// Start-up builds the sign-in state before the log has its sinks.
TEST(AuthManager, TheRefusalIsLoggedOnceTheLogHasSinks) {
  zv::test::ConnectionProbe probe;
  KeycloakConfig config = kConfig;
  config.url = "https://127.0.0.1:" + std::to_string(probe.port());
  vorlix::auth::AuthOptions options;
  options.http.extra_ca_pem = "not a certificate";
  HeldAuth auth(config, options);

  // Created after the manager, so a message logged only during construction would be lost to it.
  // The refusal has to report the error itself.
  zv::log::Capture log;
  for (int i = 0; i < 2; ++i) {
    auto user =
        zv::async::block_on(vorlix::auth::verify_with_cached_jwks(auth.guard, token_with("{}")));
    ASSERT_FALSE(user.ok());
    auth->jwks->cache.last_refresh_attempt.reset();  // the next attempt fetches again
  }
  auto errors = log.messages(zv::log::Level::Error);
  // Two refused fetches leave one message, so the report is made once and not per request.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "[auth] HTTP client could not be built, identity-provider requests are refused: "
            "extra CA holds no PEM certificate");
  EXPECT_EQ(probe.connections(), 0);
}

TEST(AuthManager, ClearSessionKeepsFlagsAndCancel) {
  HeldAuth auth(kConfig);
  auth->access_token = "a", auth->refresh_token = "r", auth->id_token = "i";
  auth->user = vorlix::state::UserInfo{"s", "", "e@x", {}, {}, {}, {}};
  auth->expires_at = 1;
  auth->session_active = true, auth->login_in_progress = true, auth->refresh_failures = 2;
  // The sender moves into the state, while the listener stays in scope to the end so that the
  // final send has a receiver. A successful send shows that clearing neither used nor dropped the
  // sender.
  auto [cancel, listener] = zv::async::oneshot<std::monostate>();
  auth->login_cancel = std::move(cancel);

  vorlix::auth::clear_session(auth.guard);
  EXPECT_FALSE(auth->access_token || auth->refresh_token || auth->id_token || auth->user ||
               auth->expires_at);
  EXPECT_TRUE(auth->session_active && auth->login_in_progress);
  EXPECT_EQ(auth->refresh_failures, 2u);
  ASSERT_TRUE(auth->login_cancel.has_value());
  EXPECT_TRUE(auth->login_cancel->send({}));
}

TEST(MaskEmail, Table) {
  // The split is at the first "@", so "a@b@c" keeps "@b@c". One whole character is kept before the
  // stars, even if it takes several bytes, and a leading space counts as that character. With no
  // "@" the entire text is hidden.
  const std::pair<std::string, std::string> cases[] = {
      {"", "***"},
      {"no-at-sign", "***"},
      {"@corp.test", "***@corp.test"},
      {"alice@corp.test", "a***@corp.test"},
      {"a@b@c", "a***@b@c"},
      {"Ünal@Corp.Test", "Ü***@Corp.Test"},
      {"😀x@y", "😀***@y"},
      {" bob@x", " ***@x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vorlix::auth::mask_email(in), out) << in;
}

TEST(CurrentAcr, Table) {
  // acr must be a JSON string holding a decimal number from 0 to 255. A plus sign and leading
  // zeros are accepted, so "+7" and "007" both give 7, but "256", "-1" and " 2" give nothing, as
  // does the bare number 2.
  const std::pair<std::optional<std::string>, std::optional<int>> cases[] = {
      {R"({"acr":"2"})", 2},     {R"({"acr":"+7"})", 7},   {R"({"acr":"007"})", 7},
      {R"({"acr":"255"})", 255}, {R"({"acr":"256"})", {}}, {R"({"acr":"-1"})", {}},
      {R"({"acr":""})", {}},     {R"({"acr":"+"})", {}},   {R"({"acr":" 2"})", {}},
      {R"({"acr":2})", {}},      {R"({"acr":"2a"})", {}},  {R"({})", {}},
      {R"(["acr"])", {}},        {std::nullopt, {}},
  };
  for (const auto& [payload, acr] : cases) {
    HeldAuth auth(kConfig);
    if (payload) auth->access_token = token_with(*payload);
    auto got = vorlix::auth::current_acr(auth.guard);
    EXPECT_EQ(got.has_value(), acr.has_value()) << payload.value_or("no token");
    if (got && acr) {
      EXPECT_EQ(*got, *acr);
    }
  }
}

TEST(DecodeJwtPayload, Table) {
  const std::string body = zv::base64url_encode(R"({"a":1})");
  // Exactly three parts are needed, but the first and last are not decoded: "h" passes and the
  // last may be empty. Any single JSON value is accepted, not just objects. Padding is refused
  // even where it would be correct: `{"a":12}` is 8 bytes, which encode to 11 characters plus one
  // "=".
  const std::pair<std::string, std::optional<json>> cases[] = {
      {"h." + body + ".s", json{{"a", 1}}},
      {"..", std::nullopt},  // an empty middle part is no JSON
      {"h." + zv::base64url_encode("[1,2]") + ".", json::array({1, 2})},
      {"h." + zv::base64url_encode(" 3 ") + ".s", json(3)},
      {"h." + body, std::nullopt},
      {"h." + body + ".s.x", std::nullopt},
      {"h." + zv::base64url_encode(R"({"a":12})") + "=.s", std::nullopt},
      {"h." + zv::base64url_encode("not json") + ".s", std::nullopt},
      {"h." + zv::base64url_encode("{} {}") + ".s", std::nullopt},
  };
  for (const auto& [token, value] : cases) {
    EXPECT_EQ(vorlix::auth::decode_jwt_payload(token), value) << token;
  }
}

TEST(AuthDiag, SignedOutAndSignedIn) {
  HeldAuth auth(kConfig);
  nlohmann::ordered_json out = vorlix::auth::build_auth_diag(auth.guard);
  EXPECT_EQ(
      out.dump(),
      R"({"keycloakUrl":"https://idp.corp.test","realm":"zarn","clientId":"zarn-vorlix-native",)"
      R"("redirectUri":"https://portal.corp.test/logged-out",)"
      R"("expectedIssuer":"https://idp.corp.test/realms/zarn","authenticated":false,)"
      R"("hasRefreshToken":false,"sub":null,"email":null,"iat":null,"exp":null,"iss":null,)"
      R"("azp":null,"jwtLifetimeSeconds":null,"groupCount":null})");

  struct Case {
    std::string payload;
    std::string tail;  // from "iat" on
  };
  // The lifetime is exp minus iat, so 100 and 400 give 300. With 500 and 400 it stops at 0 instead
  // of going negative. A fractional, negative or string time reads as null, and without both times
  // the lifetime is null too.
  const Case cases[] = {
      {R"({"iat":100,"exp":400,"iss":"https://idp.corp.test/realms/zarn","azp":"x"})",
       R"("iat":100,"exp":400,"iss":"https://idp.corp.test/realms/zarn","azp":"x","jwtLifetimeSeconds":300,"groupCount":2})"},
      {R"({"iat":500,"exp":400})",
       R"("iat":500,"exp":400,"iss":null,"azp":null,"jwtLifetimeSeconds":0,"groupCount":2})"},
      {R"({"iat":100.5,"exp":400,"iss":7,"azp":null})",
       R"("iat":null,"exp":400,"iss":null,"azp":null,"jwtLifetimeSeconds":null,"groupCount":2})"},
      {R"({"iat":-1,"exp":"400"})",
       R"("iat":null,"exp":null,"iss":null,"azp":null,"jwtLifetimeSeconds":null,"groupCount":2})"},
  };
  // sub, email and the group count of 2 come from this record; the payloads in the table carry
  // none of them.
  auth->user =
      vorlix::state::UserInfo{"u-1", "Alice", "alice@corp.test", {"vpn-access", "x"}, {}, {}, {}};
  auth->refresh_token = "r";
  for (const auto& c : cases) {
    auth->access_token = token_with(c.payload);
    const std::string dumped =
        nlohmann::ordered_json(vorlix::auth::build_auth_diag(auth.guard)).dump();
    // The provider fields in front were compared above, so a substring is enough. Each tail ends
    // with the closing brace, which also rules out extra fields after groupCount.
    EXPECT_NE(dumped.find(R"("authenticated":true,"hasRefreshToken":true,"sub":"u-1",)"
                          R"("email":"alice@corp.test",)" +
                          c.tail),
              std::string::npos)
        << dumped;
  }
}

TEST(UserInfo, JsonInFieldOrderOrSorted) {
  const vorlix::state::UserInfo user{"s", "", "e@x", {"g"}, {}, {}, {}};
  // ordered_json keeps the order in which the fields are written, while plain json sorts its keys,
  // so the same record gives two texts.
  EXPECT_EQ(
      nlohmann::ordered_json(user).dump(),
      R"({"sub":"s","name":"","email":"e@x","groups":["g"],"rdpservers":[],"webapps":[],"sshservers":[]})");
  EXPECT_EQ(
      json(user).dump(),
      R"({"email":"e@x","groups":["g"],"name":"","rdpservers":[],"sshservers":[],"sub":"s","webapps":[]})");
  EXPECT_EQ(vorlix::state::copy_user_info(user), user);
}

}  // namespace
