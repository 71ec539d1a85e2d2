// The states of the four flow machines (VPN, sign-in, preflight, update) and
// their two text forms: the JSON payload of the flow:* events and of
// flow_snapshot, and the one-line diagnostic form of the rejection log.
//
//   using namespace vorlix::state;
//   VpnFlowState s = vpn_flow::Connected{1700000000, "Frankfurt", "10.8.0.2", std::nullopt};
//   to_json(s).dump()  -> {"state":"connected","since":1700000000,"server":"Frankfurt",
//                          "vpnIp":"10.8.0.2","gateway":null}
//   diagnostic(s)      -> Connected { since: 1700000000, server: "Frankfurt",
//                          vpn_ip: "10.8.0.2", gateway: None }
//
// The diagnostic form masks e-mail addresses and cuts URLs at their query;
// the JSON form carries the full values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlix::state {

using OrderedJson = nlohmann::ordered_json;

enum class ConnectStep : std::uint8_t { Resolving, TlsHandshake, AuthPending, TunnelUp };
enum class PreflightPhase : std::uint8_t { Auth, Network, Config };
enum class UpdatePhase : std::uint8_t { Check, Download, Apply };

// One preflight check.
struct CheckResult {
  std::string name;
  bool ok = false;
  std::optional<std::string> detail;
  bool operator==(const CheckResult&) const = default;
};

namespace vpn_flow {
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct Connecting {
  ConnectStep step = ConnectStep::Resolving;
  bool operator==(const Connecting&) const = default;
};
struct AuthPending {
  std::string challenge_url;  // empty when the service sent none
  bool operator==(const AuthPending&) const = default;
};
struct Connected {
  std::int64_t since = 0;  // Unix seconds
  std::string server;      // display name
  std::string vpn_ip;      // JSON key "vpnIp"
  std::optional<std::string> gateway;
  bool operator==(const Connected&) const = default;
};
struct Reconnecting {
  std::uint8_t attempt = 1;
  bool operator==(const Reconnecting&) const = default;
};
struct Disconnecting {
  bool operator==(const Disconnecting&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace vpn_flow

using VpnFlowState = std::variant<vpn_flow::Disconnected, vpn_flow::Connecting,
                                  vpn_flow::AuthPending, vpn_flow::Connected,
                                  vpn_flow::Reconnecting, vpn_flow::Disconnecting, vpn_flow::Error>;

namespace auth_flow {
struct LoggedOut {
  bool operator==(const LoggedOut&) const = default;
};
struct Authenticating {
  std::string auth_url;
  std::uint16_t port = 0;
  bool operator==(const Authenticating&) const = default;
};
struct Authenticated {
  std::string email;
  std::optional<std::uint8_t> acr;
  std::int64_t expires_at = 0;  // Unix milliseconds, 0 when unknown
  bool operator==(const Authenticated&) const = default;
};
struct Refreshing {
  std::string email;
  std::optional<std::uint8_t> acr;
  bool operator==(const Refreshing&) const = default;
};
struct Error {
  std::string message;
  bool recoverable = false;
  bool operator==(const Error&) const = default;
};
}  // namespace auth_flow

using AuthFlowState =
    std::variant<auth_flow::LoggedOut, auth_flow::Authenticating, auth_flow::Authenticated,
                 auth_flow::Refreshing, auth_flow::Error>;

namespace preflight_flow {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Running {
  PreflightPhase phase = PreflightPhase::Auth;
  std::uint8_t completed = 0;
  std::uint8_t total = 0;
  bool operator==(const Running&) const = default;
};
struct Ready {
  std::vector<CheckResult> checks;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  std::vector<CheckResult> checks;
  std::string blocker;
  bool operator==(const Failed&) const = default;
};
}  // namespace preflight_flow

using PreflightFlowState = std::variant<preflight_flow::Idle, preflight_flow::Running,
                                        preflight_flow::Ready, preflight_flow::Failed>;

namespace update_flow {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Available {
  std::string version;
  std::string notes;
  bool operator==(const Available&) const = default;
};
struct Downloading {
  std::uint8_t percent = 0;
  std::string version;
  bool operator==(const Downloading&) const = default;
};
struct Ready {
  std::string version;
  bool operator==(const Ready&) const = default;
};
struct Applying {
  bool operator==(const Applying&) const = default;
};
struct Error {
  UpdatePhase phase = UpdatePhase::Check;
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace update_flow

using UpdateFlowState = std::variant<update_flow::Idle, update_flow::Checking,
                                     update_flow::Available, update_flow::Downloading,
                                     update_flow::Ready, update_flow::Applying, update_flow::Error>;

// One copy of each machine's state, taken together.
struct FlowSnapshot {
  AuthFlowState auth;
  PreflightFlowState preflight;
  VpnFlowState vpn;
  UpdateFlowState update;
  bool operator==(const FlowSnapshot&) const = default;
};

// The variant's JSON name ("auth_pending", "logged_out", ...).
std::string_view state_name(const VpnFlowState& s);
std::string_view state_name(const AuthFlowState& s);
std::string_view state_name(const PreflightFlowState& s);
std::string_view state_name(const UpdateFlowState& s);

// JSON form: "state" first, fields in declared order, absent optionals null.
OrderedJson to_json(const VpnFlowState& s);
OrderedJson to_json(const AuthFlowState& s);
OrderedJson to_json(const PreflightFlowState& s);
OrderedJson to_json(const UpdateFlowState& s);
OrderedJson to_json(const CheckResult& c);
// {"auth":…,"preflight":…,"vpn":…,"update":…}
OrderedJson to_json(const FlowSnapshot& s);

// Compact JSON text (invalid UTF-8 in texts replaced, never throws).
std::string dump(const OrderedJson& j);

// Diagnostic form, e.g. Running { phase: Network, completed: 1, total: 3 }.
std::string diagnostic(const VpnFlowState& s);
std::string diagnostic(const AuthFlowState& s);
std::string diagnostic(const PreflightFlowState& s);
std::string diagnostic(const UpdateFlowState& s);

}  // namespace vorlix::state
