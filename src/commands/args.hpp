// Reading a command's page arguments from the call's JSON object, with the
// texts the page receives when one is missing or of the wrong type:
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
#include "src/state/flow_state.hpp"

namespace vorlix::commands {

// What a command's body gives back: its JSON value (null when it has none)
// or one error text.
using CommandResult = zv::Result<state::OrderedJson>;

namespace detail {
std::string arg_prefix(std::string_view command, std::string_view key);
// The raw value under `key`: nullptr when missing; an error for a bytes payload.
zv::Result<const nlohmann::json*> arg_value(const zv::shell::Invoke& call, std::string_view key);
}  // namespace detail

template <class T>
zv::Result<T> required_arg(const zv::shell::Invoke& call, std::string_view key,
                           const zv::json::Reader<T>& reader) {
  auto raw = detail::arg_value(call, key);
  if (!raw) return std::move(raw).take_error();
  if (*raw == nullptr) {
    return zv::err(detail::arg_prefix(call.command(), key) + "command " + call.command() +
                   " missing required key " + std::string(key));
  }
  auto value = zv::json::read_value(**raw, reader);
  if (!value) return zv::err(detail::arg_prefix(call.command(), key) + value.error().message);
  return std::move(*value);
}

template <class T>
zv::Result<std::optional<T>> optional_arg(const zv::shell::Invoke& call, std::string_view key,
                                          const zv::json::Reader<T>& reader) {
  auto raw = detail::arg_value(call, key);
  if (!raw) return std::move(raw).take_error();
  if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>();
  auto value = zv::json::read_value(**raw, reader);
  if (!value) return zv::err(detail::arg_prefix(call.command(), key) + value.error().message);
  return std::optional<T>(std::move(*value));
}

}  // namespace vorlix::commands
