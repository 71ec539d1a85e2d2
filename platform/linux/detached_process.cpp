/*
 * Builds the child's descriptor table, session flag and argv, hands them to posix_spawn, and
 * passes the child's pid to a detached thread that waits for its end. The caller learns only
 * whether the start worked, not how the program ended.
 */
#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/service_pipe.hpp"

extern char** environ;

namespace zv::platform {

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') return err("program path is not absolute");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Sockets such as the service pipe are not all close-on-exec; the child
  // must not keep them open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  // argv holds bare pointers into these strings, so the vector must be complete before they are
  // taken and must live until the spawn. Program "/bin/x" with args {"-v"} gives "/bin/x", "-v",
  // null.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code directly.
  if (rc != 0) return err(os_error_text(rc));
  // Without this wait the ended child would stay a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace zv::platform
