/*
 * Renders flow states as JSON for the page and as one-line diagnostic text for the log. Both forms
 * work the same way: the variant's index picks a name from a static table, then a visitor adds the
 * fields of the alternative held. The JSON side starts from an object holding only the state name
 * and appends keys to it, while the diagnostic side returns a finished string from whichever
 * visitor branch ran. The tables are tied to the enums and variants by position alone, so a change
 * of order in the header must be repeated here. Nothing is shared or mutable, so the functions can
 * be called in any order.
 */
#include "src/state/flow_state.hpp"

#include <initializer_list>
#include <utility>

#include "base/redact.hpp"
#include "base/text.hpp"

namespace vorlix::state {
namespace {

// Merges several lambdas into one callable for std::visit by inheriting their call operators, so
// ordinary overload resolution picks the branch. A lambda naming the exact type beats a const
// auto& one, which is what lets the diagnostic visitors end in a catch-all.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// The deduction guide lets Overload{...} work out its base classes from the lambdas, whose types
// cannot be written down.
template <class... F>
Overload(F...) -> Overload<F...>;

// Indexed by the numeric value of ConnectStep, so the entries must stay in enumerator order:
// TlsHandshake has value 1 and reads "tls_handshake". A new enumerator needs an entry in both step
// tables, or the lookup runs past the end.
constexpr std::string_view kStepJson[] = {"resolving", "tls_handshake", "auth_pending",
                                          "tunnel_up"};
constexpr std::string_view kStepDiag[] = {"Resolving", "TlsHandshake", "AuthPending", "TunnelUp"};
// In PreflightPhase order, for both phase tables.
constexpr std::string_view kPhaseJson[] = {"auth", "network", "config"};
constexpr std::string_view kPhaseDiag[] = {"Auth", "Network", "Config"};
// In UpdatePhase order, for both tables.
constexpr std::string_view kUpdPhaseJson[] = {"check", "download", "apply"};
constexpr std::string_view kUpdPhaseDiag[] = {"Check", "Download", "Apply"};

// Indexed by VpnFlowState's index(), so the order is that of the variant's alternatives: Connected
// is the fourth, index 3, and reads "connected". The compiler does not check the match; swapping
// two alternatives in the header alone would mislabel both states.
constexpr std::string_view kVpnJson[] = {"disconnected", "connecting",   "auth_pending",
                                         "connected",    "reconnecting", "disconnecting",
                                         "error"};
constexpr std::string_view kVpnDiag[] = {"Disconnected", "Connecting",   "AuthPending",
                                         "Connected",    "Reconnecting", "Disconnecting",
                                         "Error"};
// Follows the order of AuthFlowState's alternatives, as does the diagnostic table below it.
constexpr std::string_view kAuthJson[] = {"logged_out", "authenticating", "authenticated",
                                          "refreshing", "error"};
constexpr std::string_view kAuthDiag[] = {"LoggedOut", "Authenticating", "Authenticated",
                                          "Refreshing", "Error"};
// Follows the order of PreflightFlowState's alternatives.
constexpr std::string_view kPreJson[] = {"idle", "running", "ready", "failed"};
constexpr std::string_view kPreDiag[] = {"Idle", "Running", "Ready", "Failed"};
// Follows the order of UpdateFlowState's alternatives, in which Ready comes before Applying.
constexpr std::string_view kUpdJson[] = {"idle",  "checking", "available", "downloading",
                                         "ready", "applying", "error"};
constexpr std::string_view kUpdDiag[] = {"Idle",  "Checking", "Available", "Downloading",
                                         "Ready", "Applying", "Error"};

// Turns a scoped enum into a table position, which needs an explicit cast. There is no range
// check, so the value must be one of the declared enumerators.
template <class E>
std::size_t idx(E e) {
  return static_cast<std::size_t>(e);
}

// An empty optional becomes an explicit null, so the key stays in the object and a reader sees the
// same set of keys either way.
OrderedJson opt_json(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
// The uint8_t is stored as a JSON number, not as a character.
OrderedJson opt_json(const std::optional<std::uint8_t>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson checks_json(const std::vector<CheckResult>& checks) {
  // Starting from array() makes an empty list come out as []; a default-constructed value would be
  // null.
  OrderedJson arr = OrderedJson::array();
  for (const auto& c : checks) arr.push_back(to_json(c));
  return arr;
}

// Must run before any field is added: the ordered JSON type keeps insertion order, and that is
// what puts "state" first.
OrderedJson tagged(std::string_view name) {
  OrderedJson o = OrderedJson::object();
  o["state"] = std::string(name);
  return o;
}

// ---- diagnostic values ----

std::string quote(std::string_view text) { return zv::text::debug_quote(text); }

std::string opt_diag(const std::optional<std::string>& v) {
  return v ? "Some(" + quote(*v) + ")" : "None";
}
std::string opt_diag(const std::optional<std::uint8_t>& v) {
  // to_string promotes the uint8_t to int, so 2 gives Some(2) and not the character with code 2.
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Builds the Name { key: value, ... } form. Values are inserted as they are, so callers quote or
// mask texts first. For example, "Reconnecting" with the pair attempt and "2" gives Reconnecting {
// attempt: 2 }; without fields only the name is returned, with no braces.
std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

std::string check_diag(const CheckResult& c) {
  return record(
      "CheckResult",
      {{"name", quote(c.name)}, {"ok", c.ok ? "true" : "false"}, {"detail", opt_diag(c.detail)}});
}

// Joins the records with commas inside brackets; an empty list gives [].
std::string checks_diag(const std::vector<CheckResult>& checks) {
  std::string out = "[";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i) out += ", ";
    out += check_diag(checks[i]);
  }
  return out + "]";
}

// Personal data and one-time values stay out of the log.
std::string email_diag(const std::string& email) { return quote(zv::mask_email(email)); }
std::string url_diag(const std::string& url) { return quote(zv::url_without_query(url)); }

}  // namespace

// The returned view points into a static table, so it outlives the state it was taken from. The
// variant must hold a value, since a valueless one has no valid table index.
std::string_view state_name(const VpnFlowState& s) { return kVpnJson[s.index()]; }
std::string_view state_name(const AuthFlowState& s) { return kAuthJson[s.index()]; }
std::string_view state_name(const PreflightFlowState& s) { return kPreJson[s.index()]; }
std::string_view state_name(const UpdateFlowState& s) { return kUpdJson[s.index()]; }

OrderedJson to_json(const CheckResult& c) {
  OrderedJson o = OrderedJson::object();
  o["name"] = c.name;
  o["ok"] = c.ok;
  o["detail"] = opt_json(c.detail);
  return o;
}

// The visitor has no catch-all, so an alternative added to the variant stops the build here until
// its fields are handled. The branches write into o by reference; those for states without fields
// leave just the "state" key.
OrderedJson to_json(const VpnFlowState& s) {
  OrderedJson o = tagged(state_name(s));
  std::visit(
      Overload{
          [](const vpn_flow::Disconnected&) {},
          [&](const vpn_flow::Connecting& v) { o["step"] = std::string(kStepJson[idx(v.step)]); },
          [&](const vpn_flow::AuthPending& v) { o["challenge_url"] = v.challenge_url; },
          [&](const vpn_flow::Connected& v) {
            o["since"] = v.since;
            o["server"] = v.server;
            o["vpnIp"] = v.vpn_ip;
            o["gateway"] = opt_json(v.gateway);
          },
          [&](const vpn_flow::Reconnecting& v) { o["attempt"] = v.attempt; },
          [](const vpn_flow::Disconnecting&) {},
          [&](const vpn_flow::Error& v) { o["message"] = v.message; },
      },
      s);
  return o;
}

// Carries the sign-in URL and e-mail address in full, unlike the diagnostic form of the same
// state.
OrderedJson to_json(const AuthFlowState& s) {
  OrderedJson o = tagged(state_name(s));
  std::visit(Overload{
                 [](const auth_flow::LoggedOut&) {},
                 [&](const auth_flow::Authenticating& v) {
                   o["auth_url"] = v.auth_url;
                   o["port"] = v.port;
                 },
                 [&](const auth_flow::Authenticated& v) {
                   o["email"] = v.email;
                   // Null when no level is known, so the key is present in both signed-in states.
                   o["acr"] = opt_json(v.acr);
                   o["expires_at"] = v.expires_at;
                 },
                 [&](const auth_flow::Refreshing& v) {
                   o["email"] = v.email;
                   o["acr"] = opt_json(v.acr);
                 },
                 [&](const auth_flow::Error& v) {
                   o["message"] = v.message;
                   o["recoverable"] = v.recoverable;
                 },
             },
             s);
  return o;
}

// Ready and Failed both list their checks; only Failed adds the blocker. As in the other
// overloads, a missing branch is a compile error.
OrderedJson to_json(const PreflightFlowState& s) {
  OrderedJson o = tagged(state_name(s));
  std::visit(Overload{
                 [](const preflight_flow::Idle&) {},
                 [&](const preflight_flow::Running& v) {
                   o["phase"] = std::string(kPhaseJson[idx(v.phase)]);
                   o["completed"] = v.completed;
                   o["total"] = v.total;
                 },
                 [&](const preflight_flow::Ready& v) { o["checks"] = checks_json(v.checks); },
                 [&](const preflight_flow::Failed& v) {
                   o["checks"] = checks_json(v.checks);
                   o["blocker"] = v.blocker;
                 },
             },
             s);
  return o;
}

OrderedJson to_json(const UpdateFlowState& s) {
  OrderedJson o = tagged(state_name(s));
  std::visit(Overload{
                 [](const update_flow::Idle&) {},
                 [](const update_flow::Checking&) {},
                 [&](const update_flow::Available& v) {
                   o["version"] = v.version;
                   o["notes"] = v.notes;
                 },
                 [&](const update_flow::Downloading& v) {
                   o["percent"] = v.percent;
                   o["version"] = v.version;
                 },
                 [&](const update_flow::Ready& v) { o["version"] = v.version; },
                 [](const update_flow::Applying&) {},
                 [&](const update_flow::Error& v) {
                   // The phase tells which stage the error belongs to; it is written by its JSON
                   // name, not its number.
                   o["phase"] = std::string(kUpdPhaseJson[idx(v.phase)]);
                   o["message"] = v.message;
                 },
             },
             s);
  return o;
}

// The insertion order here is the key order of the snapshot, which differs from the order of
// alternatives or overloads elsewhere.
OrderedJson to_json(const FlowSnapshot& s) {
  OrderedJson o = OrderedJson::object();
  o["auth"] = to_json(s.auth);
  o["preflight"] = to_json(s.preflight);
  o["vpn"] = to_json(s.vpn);
  o["update"] = to_json(s.update);
  return o;
}

std::string dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The field-carrying alternatives have their own branch and the rest fall to the const auto& one,
// which prints the bare name. A new alternative with fields would therefore compile and silently
// print without them. std::visit needs one return type, hence std::string from each branch,
// including those that only have a view.
std::string diagnostic(const VpnFlowState& s) {
  const auto name = kVpnDiag[s.index()];
  return std::visit(Overload{
                        [&](const vpn_flow::Connecting& v) {
                          return record(name, {{"step", std::string(kStepDiag[idx(v.step)])}});
                        },
                        [&](const vpn_flow::AuthPending& v) {
                          return record(name, {{"challenge_url", url_diag(v.challenge_url)}});
                        },
                        [&](const vpn_flow::Connected& v) {
                          return record(name, {{"since", std::to_string(v.since)},
                                               {"server", quote(v.server)},
                                               {"vpn_ip", quote(v.vpn_ip)},
                                               {"gateway", opt_diag(v.gateway)}});
                        },
                        [&](const vpn_flow::Reconnecting& v) {
                          return record(name, {{"attempt", std::to_string(v.attempt)}});
                        },
                        [&](const vpn_flow::Error& v) {
                          return record(name, {{"message", quote(v.message)}});
                        },
                        [&](const auto&) { return std::string(name); },
                    },
                    s);
}

// E-mail addresses go through the mask and the sign-in URL loses its query before quoting. A field
// added here that holds such data must use the same helpers, because record() prints what it is
// given.
std::string diagnostic(const AuthFlowState& s) {
  const auto name = kAuthDiag[s.index()];
  return std::visit(
      Overload{
          [&](const auth_flow::Authenticating& v) {
            return record(name,
                          {{"auth_url", url_diag(v.auth_url)}, {"port", std::to_string(v.port)}});
          },
          [&](const auth_flow::Authenticated& v) {
            return record(name, {{"email", email_diag(v.email)},
                                 {"acr", opt_diag(v.acr)},
                                 {"expires_at", std::to_string(v.expires_at)}});
          },
          [&](const auth_flow::Refreshing& v) {
            return record(name, {{"email", email_diag(v.email)}, {"acr", opt_diag(v.acr)}});
          },
          [&](const auth_flow::Error& v) {
            return record(name, {{"message", quote(v.message)},
                                 {"recoverable", v.recoverable ? "true" : "false"}});
          },
          [&](const auto&) { return std::string(name); },
      },
      s);
}

// Only Idle reaches the catch-all. The uint8_t counters are printed as numbers, for example
// completed: 1, total: 3.
std::string diagnostic(const PreflightFlowState& s) {
  const auto name = kPreDiag[s.index()];
  return std::visit(
      Overload{
          [&](const preflight_flow::Running& v) {
            return record(name, {{"phase", std::string(kPhaseDiag[idx(v.phase)])},
                                 {"completed", std::to_string(v.completed)},
                                 {"total", std::to_string(v.total)}});
          },
          [&](const preflight_flow::Ready& v) {
            return record(name, {{"checks", checks_diag(v.checks)}});
          },
          [&](const preflight_flow::Failed& v) {
            return record(name, {{"checks", checks_diag(v.checks)}, {"blocker", quote(v.blocker)}});
          },
          [&](const auto&) { return std::string(name); },
      },
      s);
}

// Idle, Checking and Applying have no fields and use the catch-all, so Checking prints just as
// Checking.
std::string diagnostic(const UpdateFlowState& s) {
  const auto name = kUpdDiag[s.index()];
  return std::visit(
      Overload{
          [&](const update_flow::Available& v) {
            return record(name, {{"version", quote(v.version)}, {"notes", quote(v.notes)}});
          },
          [&](const update_flow::Downloading& v) {
            return record(name,
                          {{"percent", std::to_string(v.percent)}, {"version", quote(v.version)}});
          },
          [&](const update_flow::Ready& v) {
            return record(name, {{"version", quote(v.version)}});
          },
          [&](const update_flow::Error& v) {
            return record(name, {{"phase", std::string(kUpdPhaseDiag[idx(v.phase)])},
                                 {"message", quote(v.message)}});
          },
          [&](const auto&) { return std::string(name); },
      },
      s);
}

}  // namespace vorlix::state
