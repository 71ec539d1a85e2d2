// Reading a command's page arguments from the call's JSON object (the frame
// of shell/args.hpp, the strict reader's texts for a value), with the texts
// the page receives when one is missing or of the wrong type:
//
//   invalid args `target` for command `launch_rdp`: command launch_rdp missing required key target
//   invalid args `maxCount` for command `read_service_events`: invalid value: integer `-1`,
//   expected u32
//
// Keys a command does not read are ignored; null makes an optional argument
// absent.
//
// Returns in src/commands: every command gives zv::async::Task<CommandResult>,
// its reply or the error text the page receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_strict.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "src/state/flow_state.hpp"

namespace vorlix::commands {

// What a command's body gives back: its JSON value (null when it has none)
// or one error text.
using CommandResult = zv::Result<state::OrderedJson>;

namespace detail {
// The strict reader's verdict on one argument's value; its message is the
// detail the page receives.
template <class T>
zv::Result<T> read_arg(const nlohmann::json& value, const zv::json::Reader<T>& reader) {
  auto read = zv::json::read_value(value, reader);
  if (!read) return zv::err(read.failure().message);
  return std::move(*read);
}
}  // namespace detail

// Null is a value here: the reader decides whether it will take it.
template <class T>
zv::Result<T> required_arg(const zv::shell::Invoke& call, std::string_view key,
                           const zv::json::Reader<T>& reader) {
  return zv::shell::required_arg<T>(call, call.command(), key, [&](const nlohmann::json& v) {
    return detail::read_arg(v, reader);
  });
}

template <class T>
zv::Result<std::optional<T>> optional_arg(const zv::shell::Invoke& call, std::string_view key,
                                          const zv::json::Reader<T>& reader) {
  return zv::shell::optional_arg<T>(call, call.command(), key, [&](const nlohmann::json& v) {
    return detail::read_arg(v, reader);
  });
}

}  // namespace vorlix::commands
