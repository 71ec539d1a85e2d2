// The command dispatcher: the one door through which the page calls the
// core by name. Registered with the shell as its invoke handler.
//
// A name is matched exactly against the program's 27 commands (no trimming,
// no case folding). flow_snapshot answers before the handler returns; every
// other command is moved into a detached task on `ex` (the async runtime's),
// which obtains the command's shared objects and page arguments, runs its
// body and answers the call exactly once. An unknown name is not handled, and
// the shell answers "Command {name} not found".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace vorlix::app {

bool invoke_handler(zv::shell::Invoke& call, const zv::async::Executor& ex);

// Whether `name` is one of the program's commands.
bool is_command(std::string_view name);

// read_service_events' `maxCount`: 50 when missing or null.
zv::Result<std::uint32_t> max_count_arg(const zv::shell::Invoke& call);

}  // namespace vorlix::app
