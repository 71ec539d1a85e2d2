// The answer of a command whose body is not part of this build yet.
#pragma once

#include <string_view>

#include "src/commands/args.hpp"

namespace vorlix::commands {

inline CommandResult not_available(std::string_view command) {
  return zv::err("command " + std::string(command) + " is not available yet");
}

}  // namespace vorlix::commands
