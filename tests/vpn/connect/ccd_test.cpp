// The backend client against a real HTTPS peer: route push, profile
// download, server probe and the profile cleaning.
#include "src/vpn/ccd.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "tests/vpn/connect/backend.hpp"

namespace vorlix::testing {
using namespace vorlix::vpn;
namespace {

using zv::async::block_on;

// Built on the first call and never deleted, so no destructor stops its threads at process exit.
// The Backend and Probe tests call it before their first block_on and drop the reference.
zv::async::Runtime& runtime() {
  static auto* rt = new zv::async::Runtime({.workers = 2, .blocking_threads = 2});
  return *rt;
}

// Limits an answering backend never reaches, however busy the machine.
CcdClientOptions trusting(const zv::test::TestPki& pki) {
  // The test PKI's own CA goes along because no system store knows it; without it the TLS
  // handshake with the fake backend would fail.
  return CcdClientOptions{std::chrono::seconds(20), std::chrono::seconds(30), pki.ca_pem()};
}

// Repeated names are kept, so a header sent twice makes the comparison with the expected list
// fail.
std::vector<std::string> names(const Seen& s) {
  std::vector<std::string> out;
  for (auto& [k, v] : s.headers) out.push_back(k);
  return out;
}

// Matching ignores letter case and leading blanks: "  persist-key" and "Persist-Tun" both go. A
// dropped line leaves nothing behind, an empty line between kept ones survives, and the result
// ends without a newline. A lone carriage return refuses the whole profile.
TEST(Sanitize, DropsTheServiceDirectivesAndWritesTheRestAnew) {
  struct Case {
    std::string in, out;  // out "!": refused
  };
  const std::vector<Case> cases = {
      // The service's six go by prefix; a directive off the allow list and
      // comments go too.
      {"client\r\n  persist-key\r\nPersist-Tun\r\nsetenv opt block-outside-dns\r\n"
       "setenv CLIENT_CERT 0\r\n# persist-tun\r\n",
       "client\nsetenv CLIENT_CERT 0"},
      {"client\npersist-keyX\nsetenv option\nnobind\n", "client\nnobind"},
      {"remote x 1194\n\n; resolv-retry\ndev tun\n", "remote x 1194\n\ndev tun"},
      {"\u00a0resolv-retry infinite\ncryptoapicert x\nignore-unknown-option y\nnobind", "nobind"},
      {"  remote a  \r\nverb 3", "remote a\nverb 3"},
      {"", ""},
      {"\n", ""},
      {"client\r\rnobind", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = sanitize_openvpn_config(c.in);
    // A refusal of whatever kind counts as "!", so its message is not compared here.
    EXPECT_EQ(r ? *r : "!", c.out);
  }
}

// The limit is 1024 bytes of body text: exactly 1024 pass unchanged, and the ellipsis of a cut
// body comes on top of the limit.
TEST(ErrorBody, LongBodiesAreCutOnACharacterBoundary) {
  EXPECT_EQ(cut_error_body("busy"), "busy");
  EXPECT_EQ(cut_error_body(std::string(1024, 'x')), std::string(1024, 'x'));
  EXPECT_EQ(cut_error_body(std::string(5000, 'x')), std::string(1024, 'x') + "…");
  // "ä" is two bytes; the one that would be split goes whole.
  std::string umlauts;
  while (umlauts.size() < 1100) umlauts += "ä";
  // The leading x shifts the two-byte letters to odd offsets, so byte 1023 is the first half of
  // one. The cut falls back to 1023 bytes: the x and 1022 bytes of whole letters.
  const std::string cut = cut_error_body("x" + umlauts);
  EXPECT_EQ(cut, "x" + umlauts.substr(0, 1022) + "…");
}

TEST(Backend, PushAndProfileAnswersBecomeTheirTexts) {
  REQUIRE_PORT_443();
  runtime();
  zv::test::TestPki pki({"127.0.16.1"});
  FakeBackend backend(pki, "127.0.16.1", 8443);
  CcdClient ccd(backend.url("/api/ccd"), backend.url("/api/config"), trusting(pki));

  struct PushCase {
    Script script;
    std::string error;  // empty: success
  };
  // A 401 gives the fixed text whatever its body; the other failures carry status, reason phrase
  // and the cut body. For success the status alone counts: 200 with a text passes just like 204.
  const std::vector<PushCase> pushes = {
      {{401, "no"}, "token_expired"},
      {{503, "busy"}, "CCD API error 503 Service Unavailable: busy"},
      {{429, "slow down"}, "CCD API error 429 Too Many Requests: slow down"},
      {{204, ""}, ""},
      {{200, "ignored"}, ""},
      {{500, std::string(5000, 'e')},
       "CCD API error 500 Internal Server Error: " + std::string(1024, 'e') + "…"},
  };
  for (const auto& c : pushes) {
    SCOPED_TRACE(c.error);
    backend.script("/api/ccd", c.script);
    zv::Status st = block_on(push_ccd_routes(ccd, "tok-push"));
    EXPECT_EQ(st ? std::string() : st.error(), c.error);
    // Only a refused token is renewed and tried again.
    EXPECT_EQ(st.code() == TokenExpired, c.script.status == 401);
  }

  struct ConfigCase {
    Script script;
    std::string result;  // "!" + error, or the profile
  };
  const std::vector<ConfigCase> configs = {
      {{429, "x"}, "!Rate limit — bitte warten"},
      {{401, "x"}, "!token_expired"},
      {{500, "body"}, "!Config API error 500 Internal Server Error"},
      {{599, "body"}, "!Config API error 599 <unknown status code>"},
      {{200, R"({"ok":true,"config":null})"}, "!Invalid config response"},
      {{200, R"({"ok":true})"}, "!Invalid config response"},
      {{200, R"({"ok":false,"config":"x"})"}, "!Invalid config response"},
      {{200, R"({"ok":true,"config":""})"}, ""},
      {{200, R"({"ok":true,"config":"client\r\npersist-key\r\nnobind\n","extra":1})"},
       "client\nnobind"},
      {{200, R"({"ok":true,"config":"client\nremote a\u0000up x"})"},
       "!VPN profile refused: line 2 holds a control byte"},
  };
  for (const auto& c : configs) {
    SCOPED_TRACE(c.script.body);
    backend.script("/api/config", c.script);
    auto r = block_on(fetch_vpn_config(ccd, "tok-config"));
    EXPECT_EQ(r ? *r : "!" + r.error(), c.result);
    EXPECT_EQ(r.code() == TokenExpired, c.script.status == 401);
  }
  // Unreadable bodies name the decoder's cause.
  for (const char* body : {R"({"ok":true,"ok":true,"config":"x"})", R"({"config":"x"})",
                           R"({"ok":"yes"})", "not json", "[]"}) {
    SCOPED_TRACE(body);
    backend.script("/api/config", {200, body});
    auto r = block_on(fetch_vpn_config(ccd, "tok-config"));
    ASSERT_FALSE(r.ok());
    // The colon and a cause tell a body that could not be decoded from one that decoded but lacks
    // a usable config, which gives the bare text above.
    EXPECT_TRUE(r.error().starts_with("Invalid config response: ")) << r.error();
  }

  // Every request carried a valid proof for the address as configured and
  // no header of ours but the two.
  for (const auto& s : backend.seen()) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.proof_problem, "");
    EXPECT_EQ(names(s), (std::vector<std::string>{"Authorization", "DPoP"}));
    EXPECT_EQ(s.method, s.path == "/api/ccd" ? "POST" : "GET");
  }
  // One request per case: neither a 401 nor a 429 or 503 is repeated at this level.
  EXPECT_EQ(backend.seen("/api/ccd").size(), pushes.size());
  // The 5 stands for the unreadable bodies above and has to follow that list.
  EXPECT_EQ(backend.seen("/api/config").size(), configs.size() + 5);
}

TEST(Backend, NoProfileEndpointAndPlainHttpSendNothing) {
  runtime();
  zv::test::ConnectionProbe listener;
  const std::string http = "http://127.0.0.1:" + std::to_string(listener.port()) + "/api/ccd";
  CcdClient ccd(http, std::nullopt);
  zv::log::Capture log;
  auto profile = block_on(fetch_vpn_config(ccd, "tok"));
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error(), "No config endpoint configured");
  EXPECT_TRUE(log.messages(zv::log::Level::Info).empty());

  zv::Status push = block_on(push_ccd_routes(ccd, "tok"));
  ASSERT_FALSE(push.ok());
  EXPECT_TRUE(push.error().starts_with("CCD API unreachable: ")) << push.error();
  zv::Status probe = block_on(check_ccd_health(ccd));
  ASSERT_FALSE(probe.ok());
  EXPECT_TRUE(probe.error().starts_with("Netzwerkfehler: ")) << probe.error();
  // Zero connections show that the http scheme is turned down before a socket is opened, for the
  // push as well as for the probe.
  EXPECT_EQ(listener.connections(), 0);
}

TEST(Probe, GoesToTheHostsDefaultPortAndNamesTheCause) {
  REQUIRE_PORT_443();
  runtime();
  zv::test::TestPki pki({"127.0.16.2"});
  FakeBackend at443(pki, "127.0.16.2");
  FakeBackend at8443(pki, "127.0.16.2", 8443);
  // Port, path and query of this endpoint must be dropped: the probe asks for /health on 443, and
  // the backend on 8443 hears nothing.
  CcdClient ccd("https://127.0.16.2:8443/api/ccd?x", std::nullopt, trusting(pki));

  struct Case {
    Script script;
    std::string error;
  };
  // The redirect leads to /other, which has no script and so answers 200; the count below shows
  // that it was followed.
  const std::vector<Case> cases = {
      {{200, "up"}, ""},
      {{404, ""}, "HTTP 404"},
      {{302, "", "https://127.0.16.2/other"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    at443.script("/health", c.script);
    zv::Status st = block_on(check_ccd_health(ccd));
    EXPECT_EQ(st ? std::string() : st.error(), c.error);
  }
  EXPECT_EQ(at443.seen("/health").size(), cases.size());
  EXPECT_EQ(at443.seen("/other").size(), 1u);
  EXPECT_TRUE(at8443.seen().empty());
  for (const auto& s : at443.seen()) EXPECT_TRUE(s.headers.empty()) << s.path;
}

TEST(Probe, AddressAndTransportFailures) {
  REQUIRE_PORT_443();
  runtime();
  zv::test::TestPki pki({"127.0.16.3"});
  // Never finishes the TLS handshake.
  zv::test::ConnectionProbe silent("127.0.16.4", 443);
  struct Case {
    std::string endpoint, error;
  };
  const std::vector<Case> cases = {
      {"https://127.0.16.3/api/ccd", "Verbindung abgelehnt"},  // nothing listening
      {"https://127.0.16.4/api/ccd", "Timeout"},
      {"data:,x", "CCD-URL enthält keinen Host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Short limits: the silent peer is given up on quickly.
    CcdClient ccd(c.endpoint, std::nullopt,
                  CcdClientOptions{std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
                                   pki.ca_pem()});
    zv::Status st = block_on(check_ccd_health(ccd));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
  }
  // Without a scheme the parse itself fails and its cause follows the prefix, whereas "data:,x"
  // above parses but names no host.
  CcdClient bare("vpn.example", std::nullopt);
  zv::Status st = block_on(check_ccd_health(bare));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("ungültige CCD-URL: ")) << st.error();
}

}  // namespace
}  // namespace vorlix::testing
