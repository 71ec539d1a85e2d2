// Child processes of the console tools the support screen reads (systemctl,
// journalctl) and of the desktop programs it starts (log viewer, file
// manager call).
//
// Rules: the program is an absolute path started directly (posix_spawn, an
// argv array, never a shell, never a PATH lookup); standard input is
// /dev/null; both output pipes are drained together so a chatty child never
// blocks on a full pipe; a run has a time limit after which the child is
// killed and reaped. Output comes back as raw bytes: callers decode it.
//
//   auto out = zv::platform::run_process({.program = "/usr/bin/systemctl",
//                                          .args = {"show", "-p", "LoadState", unit},
//                                          .time_limit = 10s});
//   if (!out) ...                       // "No such file or directory (os error 2)"
//   else if (out->timed_out) ...        // killed after the limit
//   else if (out->exit_code == 0) ... zv::text::utf8_lossy(out->stdout_bytes)
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zv::platform {

struct ProcessSpec {
  std::string program;            // absolute path
  std::vector<std::string> args;  // without the program itself
  // Set for the child only, on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::chrono::milliseconds time_limit{10'000};
};

struct ProcessOutput {
  // The exit status; none when the child ended by a signal or was killed.
  std::optional<int> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
};

// Runs the child to its end (or to the time limit). The error is the
// system's text when it cannot be started, "No such file or directory (os
// error 2)" for a missing program.
Result<ProcessOutput> run_process(const ProcessSpec& spec);

// Starts the child in a session of its own and returns without waiting; a
// thread reaps it whenever it ends. The error as for run_process.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);
// The same; once the child has ended, `ended` runs on the reaping thread
// with its exit status (none when a signal ended it). Not run when the
// child could not be started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      std::function<void(std::optional<int>)> ended);

}  // namespace zv::platform
