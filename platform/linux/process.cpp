/*
 * Runs other programs through posix_spawn, either waiting for one and collecting what it prints or
 * leaving it to live on its own. Both routes meet in spawn, which fixes the child's arguments,
 * environment, descriptors, signals and process group or session. run_process gives the child the
 * write ends of two pipes, reads until both close or the deadline passes, and then reaps it.
 * spawn_detached sends the output to /dev/null and leaves the reaping to a background thread,
 * which reports the exit code if a callback was given.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/linux/fd.hpp"
#include "platform/service_pipe.hpp"

extern char** environ;

namespace zv::platform {
namespace {

// The child's environment: ours with the extra pairs put on top.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry without '=' has eq == npos, so the whole entry is taken as its name.
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    // Replaced names are left out here instead of being overridden later, because a list holding a
    // name twice is read differently by different programs. With PATH=/bin inherited and {PATH,
    // /opt} extra, the child sees only PATH=/opt.
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Builds the null-terminated array that argv and envp need. The pointers lead into `texts`, so
// that vector must stay alive and unchanged until the spawn is done.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  // Meaningful only while error is 0; error holds an errno value.
  pid_t pid = -1;
  int error = 0;
};

// stdout_fd / stderr_fd: write ends for the child, or -1 for /dev/null.
Spawned spawn(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& extra_env, int stdout_fd,
              int stderr_fd, bool new_session) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    // The copy made by dup2 does not inherit close-on-exec, so a pipe end opened with O_CLOEXEC
    // still reaches the child as its stdout. The actions run in the order they are added, so the
    // closing of higher descriptors must come after both copies.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Sockets such as the service pipe are not all close-on-exec; no child
  // keeps them open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal dispositions and an empty mask, whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A detached program must not share our terminal's signals; a waited-for
  // one gets its own process group so the time limit can end its children.
  flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 means a new group whose id is the child's own pid, which is what lets run_process
  // signal the group as -pid.
  if (!new_session) posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = child_environment(extra_env);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);

  Spawned out;
  if (program.empty() || program.front() != '/') {
    out.error = ENOENT;  // only absolute paths: no search through PATH
  } else {
    // posix_spawn returns the error number itself; errno is not the place to look.
    out.error = posix_spawn(&out.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return out;
}

// Blocks until the child ends and returns the raw wait status, to be decoded with WIFEXITED and
// WEXITSTATUS, or -1 when waiting fails.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

}  // namespace

// An error means the program could not be started. A time-out is an ordinary result with timed_out
// set, which keeps the output read so far.
Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return err(os_error_text(errno));
  const Spawned child = spawn(spec.program, spec.args, spec.extra_env, out_w.fd, err_w.fd, false);
  // Our copies of the write ends must go before reading: a pipe reports end of file only when no
  // write end is open, so the loop would otherwise run until the deadline.
  out_w.reset();
  err_w.reset();
  if (child.error != 0) return err(os_error_text(child.error));

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + spec.time_limit;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_streams = 2;
  char buf[16384];
  while (open_streams > 0) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // The cap keeps the value within int; a longer limit just takes more rounds, 150 s being
    // waited as 60, 60 and 30.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.timed_out = true;  // cannot wait any longer: end the child as on a time-out
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors and clears their revents, so the slot can stay and keep
        // its index in step with sinks.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (result.timed_out) {
    // The whole group: a shell script's own children go with it.
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    wait_for(child.pid);
    return result;
  }
  // Both streams closed; the child may still run (it closed them itself).
  int status = 0;
  // waitpid takes no time limit, so it is polled every 5 ms against the same deadline as the
  // reading.
  for (;;) {
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-child.pid, SIGKILL);
      ::kill(child.pid, SIGKILL);
      wait_for(child.pid);
      result.timed_out = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  return spawn_detached(program, args, {});
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      std::function<void(std::optional<int>)> ended) {
  const Spawned child = spawn(program, args, {}, -1, -1, true);
  if (child.error != 0) return err(os_error_text(child.error));
  // The thread owns the callback and calls it there, not on the caller's thread. Waiting also
  // reaps the child, so it runs even without a callback.
  std::thread([pid = child.pid, ended = std::move(ended)] {
    const int status = wait_for(pid);
    if (!ended) return;
    // No value stands for a child ended by a signal or a wait that failed.
    ended(status >= 0 && WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status))
                                           : std::nullopt);
  }).detach();
  return {};
}

}  // namespace zv::platform
