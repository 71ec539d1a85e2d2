// The health-check client is built once per process; this program's process
// never gets one.
#include <gtest/gtest.h>

#include "src/support/health.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/common/tls_server.hpp"

namespace {

namespace support = vorlix::support;

TEST(HealthChecksWithoutClient, EveryRowSaysSoAndNothingIsSent) {
  // An unreadable CA makes building the client fail.
  support::set_health_client_options({.extra_ca_pem = "not a certificate"});
  zv::test::ConnectionProbe listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/health";

  vorlix::testing::CorePeer core;
  nlohmann::json targets = nlohmann::json::array();
  targets.push_back(nlohmann::json::array({"Keycloak SSO", url}));
  targets.push_back(nlohmann::json::array({"bad", "no-scheme"}));
  const std::string expected =
      R"([{"label":"Keycloak SSO","url":")" + url +
      R"(","ok":false,"statusCode":null,"latencyMs":null,"error":"client init failed"},)"
      R"({"label":"bad","url":"no-scheme","ok":false,"statusCode":null,"latencyMs":null,)"
      R"("error":"client init failed"}])";
  for (int call = 0; call < 2; ++call) {
    const auto reply = core.backend->call("run_health_checks", {{"targets", targets}});
    EXPECT_EQ(reply, (zv::shell::CallReply{true, expected})) << "call " << call;
  }
  // Better options later change nothing: the failure is kept.
  support::set_health_client_options({});
  EXPECT_FALSE(support::diagnostics_http_client().has_value());
  EXPECT_EQ(listener.connections(), 0);
}

}  // namespace
