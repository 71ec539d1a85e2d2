// The screen state the core announces (vorlix:state-change) and answers
// (get_state), and the application list derived from the signed-in user.
//
//   emit_state_change(app, StateChange{.screen = "preflight", .error = "Text"});
//   -> {"screen":"preflight","error":"Text"}
//   emit_state_change(app, StateChange{.screen = "login", .user = nullptr,
//                                      .apps = std::vector<AppEntry>{}, .error = nullptr});
//   -> {"screen":"login","user":null,"apps":[],"error":null}
//
// A key is written only when the sender sets it; user and error may be set
// to null (which clears them on the page).
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "src/state/flow_state.hpp"
#include "src/state/user.hpp"

namespace vorlix::state {

// A field that is left out, sent as null, or sent with a value.
template <class T>
class Patch {
 public:
  Patch() = default;
  Patch(std::nullptr_t) : state_(State::Null) {}  // NOLINT(implicit)
  template <class U>
  requires std::constructible_from<T, U&&> &&
      (!std::same_as<std::decay_t<U>, std::nullptr_t>)&&(!std::same_as<std::decay_t<U>, Patch>)
          Patch(U&& value)
      : value_(std::forward<U>(value)), state_(State::Value) {}  // NOLINT(implicit)

  bool present() const { return state_ != State::Absent; }
  bool is_null() const { return state_ == State::Null; }
  // The value, or null when left out or null.
  const T* value() const { return state_ == State::Value ? &*value_ : nullptr; }
  bool operator==(const Patch&) const = default;

 private:
  enum class State { Absent, Null, Value };
  std::optional<T> value_;
  State state_ = State::Absent;
};

// One application of the user, as a dashboard card shows it.
struct AppEntry {
  std::string type;    // "web", "rdp" or "ssh"
  std::string name;    // the card's label
  std::string target;  // address or host; empty for the single SSH access entry
  std::string group;   // "webapps", "rdpservers", "sshservers" or "ssh-access"
  bool operator==(const AppEntry&) const = default;
};

struct StateChange {
  std::optional<std::string>
      screen;  // "login", "preflight", "connecting", "dashboard", "disconnecting"
  Patch<UserInfo> user;
  std::optional<std::vector<AppEntry>> apps;
  Patch<std::string> error;
  bool operator==(const StateChange&) const = default;
};

OrderedJson to_json(const AppEntry& entry);
// Keys in the order screen, user, apps, error; only the keys that are set.
OrderedJson to_json(const StateChange& change);

// Sends vorlix:state-change; a failed emission is dropped without a log line.
void emit_state_change(const zv::shell::AppHandle& app, const StateChange& change);

// Web entries (named after the host's first label, or the IPv4 address),
// then "RDP <host>" entries, then "SSH <host>" entries or, without SSH
// servers, one "SSH Zugang" entry for members of "ssh-access".
std::vector<AppEntry> build_app_list(const UserInfo& user);

}  // namespace vorlix::state
