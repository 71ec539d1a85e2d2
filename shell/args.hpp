// Reading a page call's arguments from its JSON object: one lookup and one
// frame for every reader, the kind checks the caller's own. What the page
// receives when an argument is wrong:
//
//   invalid args `{key}` for command `{command}`: {detail}
//
// `command` is the name the caller answers with (a plug-in its own
// command's name, the program's commands the full one). The details made
// here: "command {command} missing required key {key}", and for a bytes
// payload "command {command} expected a value for key {key} but the IPC call
// used a bytes payload". A value of the wrong kind gets the detail of the
// caller's `read`. Keys no reader asks for are ignored; a payload that is
// no object has none of them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace zv::shell {

std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view detail);
std::string missing_arg_detail(std::string_view command, std::string_view key);

// The value under `key`: nullptr when there is none; an error for a bytes
// payload.
Result<const nlohmann::json*> arg_value(const Invoke& call, std::string_view command,
                                        std::string_view key);

// `read(value)` gives the T of a present value (null included) or the detail.
template <class T, class Read>
Result<T> required_arg(const Invoke& call, std::string_view command, std::string_view key,
                       Read&& read) {
  auto raw = arg_value(call, command, key);
  if (!raw) return std::move(raw).take_error();
  if (*raw == nullptr) return err(invalid_arg_text(command, key, missing_arg_detail(command, key)));
  Result<T> value = read(**raw);
  if (!value) return err(invalid_arg_text(command, key, value.error()));
  return value;
}

// The same with a missing key and null both absent.
template <class T, class Read>
Result<std::optional<T>> optional_arg(const Invoke& call, std::string_view command,
                                      std::string_view key, Read&& read) {
  auto raw = arg_value(call, command, key);
  if (!raw) return std::move(raw).take_error();
  if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>();
  Result<T> value = read(**raw);
  if (!value) return err(invalid_arg_text(command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace zv::shell
