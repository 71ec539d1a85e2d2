/*
 * Looks up one page argument by key: a call without JSON is an error, while a missing key or a
 * non-object gives success with a null pointer.
 */
#include "src/commands/args.hpp"

namespace vorlix::commands::detail {

std::string arg_prefix(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

zv::Result<const nlohmann::json*> arg_value(const zv::shell::Invoke& call, std::string_view key) {
  const nlohmann::json* args = call.args();
  if (args == nullptr) {
    return zv::err(arg_prefix(call.command(), key) + "command " + call.command() +
                   " expected a value for key " + std::string(key) +
                   " but the IPC call used a bytes payload");
  }
  if (!args->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = args->find(key);
  if (it == args->end()) return static_cast<const nlohmann::json*>(nullptr);
  // Points into the JSON that args() gave, so it is usable only while that lives.
  return &*it;
}

}  // namespace vorlix::commands::detail
