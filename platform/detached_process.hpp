// Starting a program that runs on its own (a remote-desktop client, say):
// by absolute path with an argument array, never through a shell or a PATH
// lookup, in a session of its own, standard streams on /dev/null and none of
// our other descriptors. The caller does not wait; the child is reaped when
// it ends.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace zv::platform {

// `args` follow the program's own name in argv. Error: the system's text,
// e.g. "No such file or directory (os error 2)" for a missing program.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace zv::platform
