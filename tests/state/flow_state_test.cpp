/*
 * Fixes the two texts made from each flow state: the JSON form that the page receives and the
 * diagnostic form meant for the log. Each table pairs states with both expected texts, and check
 * compares them. The JSON keeps values in full, while the diagnostic form cuts the query from URLs
 * and masks e-mail addresses, so the two are tested side by side. The last test turns to the
 * snapshot of all four flows and to text that is not valid UTF-8.
 */
#include "src/state/flow_state.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorlix;
using namespace vorlix::state;

// The two expected texts of one state. The diagnostic one also labels the case when a check fails.
struct Case {
  std::string json;
  std::string diagnostic;
};

// A template, so that one body serves the four state types; to_json and diagnostic are chosen by
// the type of the state passed in.
template <class S>
void check(const S& state, const Case& c) {
  EXPECT_EQ(dump(to_json(state)), c.json);
  EXPECT_EQ(diagnostic(state), c.diagnostic);
}

// Field names differ between the forms: the address is vpnIp in JSON and vpn_ip in the diagnostic
// text, while challenge_url is the same in both. A missing gateway is written as null and as None,
// never left out.
TEST(FlowState, VpnForms) {
  const std::pair<VpnFlowState, Case> cases[] = {
      {vpn_flow::Disconnected{}, {R"({"state":"disconnected"})", "Disconnected"}},
      {vpn_flow::Connecting{ConnectStep::Resolving},
       {R"({"state":"connecting","step":"resolving"})", "Connecting { step: Resolving }"}},
      {vpn_flow::Connecting{ConnectStep::TlsHandshake},
       {R"({"state":"connecting","step":"tls_handshake"})", "Connecting { step: TlsHandshake }"}},
      {vpn_flow::Connecting{ConnectStep::TunnelUp},
       {R"({"state":"connecting","step":"tunnel_up"})", "Connecting { step: TunnelUp }"}},
      {vpn_flow::AuthPending{""},
       {R"({"state":"auth_pending","challenge_url":""})", R"(AuthPending { challenge_url: "" })"}},
      // The event keeps the one-time value; the log line loses the query.
      {vpn_flow::AuthPending{"https://vpn.example/auth?session=s3cr3t&x=1"},
       {R"({"state":"auth_pending","challenge_url":"https://vpn.example/auth?session=s3cr3t&x=1"})",
        R"(AuthPending { challenge_url: "https://vpn.example/auth" })"}},
      {vpn_flow::Connected{1700000000, "Frankfurt", "10.8.0.2", std::nullopt},
       {R"({"state":"connected","since":1700000000,"server":"Frankfurt","vpnIp":"10.8.0.2","gateway":null})",
        R"(Connected { since: 1700000000, server: "Frankfurt", vpn_ip: "10.8.0.2", gateway: None })"}},
      {vpn_flow::Connected{-9223372036854775807 - 1, "", "10.8.0.2", "10.8.0.1"},
       {R"({"state":"connected","since":-9223372036854775808,"server":"","vpnIp":"10.8.0.2","gateway":"10.8.0.1"})",
        R"(Connected { since: -9223372036854775808, server: "", vpn_ip: "10.8.0.2", gateway: Some("10.8.0.1") })"}},
      {vpn_flow::Reconnecting{1},
       {R"({"state":"reconnecting","attempt":1})", "Reconnecting { attempt: 1 }"}},
      {vpn_flow::Reconnecting{255},
       {R"({"state":"reconnecting","attempt":255})", "Reconnecting { attempt: 255 }"}},
      {vpn_flow::Disconnecting{}, {R"({"state":"disconnecting"})", "Disconnecting"}},
      {vpn_flow::Error{"Tab\there \"q\" back\\slash\n\x01"},
       {R"({"state":"error","message":"Tab\there \"q\" back\\slash\n\u0001"})",
        R"(Error { message: "Tab\there \"q\" back\\slash\n\u{1}" })"}},
      // C1 controls are escaped in the log form as C0 ones are; U+00A0 is not one.
      {vpn_flow::Error{"a\xC2\x85"
                       "b\xC2\x9F\xC2\xA0"},
       {"{\"state\":\"error\",\"message\":\"a\xC2\x85"
        "b\xC2\x9F\xC2\xA0\"}",
        "Error { message: \"a\\u{85}b\\u{9f}\xC2\xA0\" }"}},
  };
  for (const auto& [state, c] : cases) {
    SCOPED_TRACE(c.diagnostic);
    check(state, c);
  }
}

TEST(FlowState, AuthForms) {
  const std::pair<AuthFlowState, Case> cases[] = {
      {auth_flow::LoggedOut{}, {R"({"state":"logged_out"})", "LoggedOut"}},
      {auth_flow::Authenticating{"https://idp.example/auth?login_hint=anna%40example.com&state=abc",
                                 65535},
       {R"({"state":"authenticating","auth_url":"https://idp.example/auth?login_hint=anna%40example.com&state=abc","port":65535})",
        R"(Authenticating { auth_url: "https://idp.example/auth", port: 65535 })"}},
      {auth_flow::Authenticated{"anna.berg@example.com", 2, 1700000000123},
       {R"({"state":"authenticated","email":"anna.berg@example.com","acr":2,"expires_at":1700000000123})",
        R"(Authenticated { email: "a***@example.com", acr: Some(2), expires_at: 1700000000123 })"}},
      {auth_flow::Authenticated{"", std::nullopt, 0},
       {R"({"state":"authenticated","email":"","acr":null,"expires_at":0})",
        R"(Authenticated { email: "***", acr: None, expires_at: 0 })"}},
      // The masking of the sign-in state: the first "@" splits, no "@" shows nothing.
      {auth_flow::Refreshing{"anna@corp@example.com", 1},
       {R"({"state":"refreshing","email":"anna@corp@example.com","acr":1})",
        R"(Refreshing { email: "a***@corp@example.com", acr: Some(1) })"}},
      {auth_flow::Refreshing{"anna.berg", 1},
       {R"({"state":"refreshing","email":"anna.berg","acr":1})",
        R"(Refreshing { email: "***", acr: Some(1) })"}},
      {auth_flow::Refreshing{"ülrich@example.com", 255},
       {R"({"state":"refreshing","email":"ülrich@example.com","acr":255})",
        R"(Refreshing { email: "ü***@example.com", acr: Some(255) })"}},
      {auth_flow::Error{"Token-Austausch fehlgeschlagen", true},
       {R"({"state":"error","message":"Token-Austausch fehlgeschlagen","recoverable":true})",
        R"(Error { message: "Token-Austausch fehlgeschlagen", recoverable: true })"}},
  };
  for (const auto& [state, c] : cases) {
    SCOPED_TRACE(c.diagnostic);
    check(state, c);
  }
}

TEST(FlowState, PreflightForms) {
  // One check with a detail and one without, so that both forms of the optional field appear
  // within a list.
  const std::vector<CheckResult> checks = {{"VPN-Berechtigung", true, "vpn-access Gruppe"},
                                           {"VPN-Dienst", false, std::nullopt}};
  // A ready state built without checks still writes the list, as an empty one. The failed state
  // keeps the checks in the order given, including the one that passed, and adds the blocker as a
  // text of its own. The total of 255 must again print as a number.
  const std::pair<PreflightFlowState, Case> cases[] = {
      {preflight_flow::Idle{}, {R"({"state":"idle"})", "Idle"}},
      {preflight_flow::Running{PreflightPhase::Network, 1, 3},
       {R"({"state":"running","phase":"network","completed":1,"total":3})",
        "Running { phase: Network, completed: 1, total: 3 }"}},
      {preflight_flow::Running{PreflightPhase::Config, 0, 255},
       {R"({"state":"running","phase":"config","completed":0,"total":255})",
        "Running { phase: Config, completed: 0, total: 255 }"}},
      {preflight_flow::Ready{}, {R"({"state":"ready","checks":[]})", "Ready { checks: [] }"}},
      {preflight_flow::Failed{checks, "VPN-Dienst: Dienst nicht erreichbar"},
       {R"({"state":"failed","checks":[{"name":"VPN-Berechtigung","ok":true,"detail":"vpn-access Gruppe"},)"
        R"({"name":"VPN-Dienst","ok":false,"detail":null}],"blocker":"VPN-Dienst: Dienst nicht erreichbar"})",
        R"(Failed { checks: [CheckResult { name: "VPN-Berechtigung", ok: true, detail: Some("vpn-access Gruppe") }, )"
        R"(CheckResult { name: "VPN-Dienst", ok: false, detail: None }], blocker: "VPN-Dienst: Dienst nicht erreichbar" })"}},
  };
  for (const auto& [state, c] : cases) {
    SCOPED_TRACE(c.diagnostic);
    check(state, c);
  }
}

TEST(FlowState, UpdateForms) {
  // Both ends of the percentage are covered: 0 has to be written like any other value and not
  // dropped as empty. The phase of an error is lower case in JSON and capitalised in the
  // diagnostic text.
  const std::pair<UpdateFlowState, Case> cases[] = {
      {update_flow::Idle{}, {R"({"state":"idle"})", "Idle"}},
      {update_flow::Checking{}, {R"({"state":"checking"})", "Checking"}},
      {update_flow::Available{"0.14.0", "Fixes"},
       {R"({"state":"available","version":"0.14.0","notes":"Fixes"})",
        R"(Available { version: "0.14.0", notes: "Fixes" })"}},
      {update_flow::Downloading{0, "0.14.0"},
       {R"({"state":"downloading","percent":0,"version":"0.14.0"})",
        R"(Downloading { percent: 0, version: "0.14.0" })"}},
      {update_flow::Downloading{100, "0.14.0"},
       {R"({"state":"downloading","percent":100,"version":"0.14.0"})",
        R"(Downloading { percent: 100, version: "0.14.0" })"}},
      {update_flow::Ready{"0.14.0"},
       {R"({"state":"ready","version":"0.14.0"})", R"(Ready { version: "0.14.0" })"}},
      {update_flow::Applying{}, {R"({"state":"applying"})", "Applying"}},
      {update_flow::Error{UpdatePhase::Download, "download failed: x"},
       {R"({"state":"error","phase":"download","message":"download failed: x"})",
        R"(Error { phase: Download, message: "download failed: x" })"}},
  };
  for (const auto& [state, c] : cases) {
    // Names the failing case, since the checks sit in a shared function and their own location
    // would not tell which entry it was.
    SCOPED_TRACE(c.diagnostic);
    check(state, c);
  }
}

// The byte 0xFF cannot occur in UTF-8, and the JSON library's dump throws on it by default. Here
// it must become the replacement character U+FFFD, the bytes EF BF BD, with the text around it
// kept.
TEST(FlowState, SnapshotKeysInOrderAndInvalidUtf8Replaced) {
  FlowSnapshot s{auth_flow::LoggedOut{}, preflight_flow::Idle{}, vpn_flow::Disconnected{},
                 update_flow::Idle{}};
  // Compared as text and not as parsed JSON, so the order auth, preflight, vpn, update counts too.
  EXPECT_EQ(
      dump(to_json(s)),
      R"({"auth":{"state":"logged_out"},"preflight":{"state":"idle"},"vpn":{"state":"disconnected"},"update":{"state":"idle"}})");
  // Service texts can carry any bytes; serialising must not throw.
  EXPECT_EQ(dump(to_json(VpnFlowState{vpn_flow::Error{"bad \xFF byte"}})),
            "{\"state\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
