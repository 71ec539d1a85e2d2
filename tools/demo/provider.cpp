/*
 * Runs the demo stack's OpenID provider as a node child process and steers it through its standard
 * input. The constructor starts the child and blocks until a reader thread has seen the ready
 * line, so a finished object has its port and issuer. Afterwards commands go down one pipe as
 * lines, and JSON lines come back on the other; the reader turns them into log records,
 * acknowledgement counts and state guarded by m_, and wakes waiters through cv_. Shutdown closes
 * the input, ends the child and then joins the reader, which stops at the end of the child's
 * output.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/demo/stack.hpp"

extern char** environ;

namespace zv::demo_stack {
namespace {

using namespace std::chrono_literals;
constexpr auto kStartLimit = 60s;  // node's first start loads the provider's modules
constexpr auto kCommandLimit = 10s;

// A pipe may take fewer bytes than offered, so writing resumes at done. The demo program ignores
// SIGPIPE, so a child that has gone shows up as a failed write and false, not as the end of the
// stack.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reaps the child, killing it when it outlives the limit.
void end_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // Zero from WNOHANG means the child still runs; an error other than EINTR means there is
    // nothing left to reap.
    if (got == pid || (got < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

Provider::Provider(Options options, EventLog& log) : options_(std::move(options)), log_(log) {
  const std::string source = ZV_SOURCE_DIR;
  const std::string script = source + "/tests/peers/oidc-peer.mjs";
  if (!fs::exists(source + "/tests/peers/node_modules/oidc-provider")) {
    throw std::runtime_error("tests/peers/node_modules is missing: run scripts/install-deps.sh");
  }
  const fs::path& d = options_.dir;
  std::vector<std::string> args = {"node",
                                   script,
                                   "--cert",
                                   (d / "tls-cert.pem").string(),
                                   "--key",
                                   (d / "tls-key.pem").string(),
                                   "--realm",
                                   options_.realm,
                                   "--client",
                                   options_.client_id,
                                   "--post-logout",
                                   options_.post_logout,
                                   "--port",
                                   std::to_string(options_.port),
                                   "--logged-out-port",
                                   std::to_string(options_.signed_out_port),
                                   "--accounts",
                                   (d / "accounts.json").string(),
                                   "--interactive",
                                   "--control-stdin"};
  // Inherited copies of this variable are dropped below, so the child sees one value, the run-time
  // CA. NODE_OPTIONS goes too, which keeps the user's own node settings out of the provider.
  std::vector<std::string> env = {"NODE_EXTRA_CA_CERTS=" + (d / "ca.pem").string()};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "NODE_EXTRA_CA_CERTS=", 20) != 0 &&
        std::strncmp(*e, "NODE_OPTIONS=", 13) != 0)
      env.emplace_back(*e);
  }
  // These arrays point into args and env, so neither may change from here on. They are built
  // before the fork because the child of a threaded process should not allocate memory.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log_path = (d / "provider.log").string();

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Ends with the stack, however the stack ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the stack died between fork and prctl, the death signal would never arrive; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execvpe("node", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  reader_ = std::thread([this] { read_output(); });

  std::unique_lock lock(m_);
  const bool started = cv_.wait_for(lock, kStartLimit, [&] { return ready_ || ended_; });
  if (!started || !ready_) {
    // The reader takes m_ on its way out and shutdown joins it, so holding the lock here would
    // deadlock. The cleanup must be explicit, since a throwing constructor runs no destructor.
    lock.unlock();
    const std::string why = started ? ready_error_ : "no ready line within a minute";
    shutdown();
    throw std::runtime_error("the OpenID provider did not start (" + why + "); see " + log_path);
  }
}

Provider::~Provider() { shutdown(); }

// Each step marks its resource as gone, so a second call does nothing.
void Provider::shutdown() {
  if (in_ >= 0) {
    ::close(in_);  // the provider ends at the end of its input
    in_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    end_child(pid_, 10s);
    pid_ = -1;
  }
  // The join follows the child's end, which brings the reader its end of file; out_ is closed last
  // so that the reader never reads a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

void Provider::read_output() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // A read can end in the middle of a line: after `{"ack":"st` the text waits in pending until
    // `op"}` and the line feed arrive.
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      const json line = json::parse(pending.substr(0, lf), nullptr, false);
      pending.erase(0, lf + 1);
      if (!line.is_object()) continue;
      if (line.contains("log") && line["log"].is_object()) {
        const json& r = line["log"];
        log_.add("provider", r.value("what", ""), r.value("status", json(nullptr)));
        continue;
      }
      std::lock_guard lock(m_);
      if (line.contains("ack") && line["ack"].is_string()) {
        ++acks_[line["ack"].get<std::string>()];
        const std::string ack = line["ack"].get<std::string>();
        if (ack == "stop") listening_ = false;
        if (ack == "start") listening_ = true;
      } else if (line.contains("port") && line.contains("issuer")) {
        port_ = line["port"].get<int>();
        issuer_ = line["issuer"].get<std::string>();
        signed_out_ = line.value("loggedOut", "");
        listening_ = true;
        ready_ = true;
      } else if (line.contains("error")) {
        // This only records the reason; the constructor keeps waiting until the output ends or the
        // limit passes.
        ready_error_ = line["error"].is_string() ? line["error"].get<std::string>() : line.dump();
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(m_);
  ended_ = true;
  listening_ = false;
  cv_.notify_all();
}

bool Provider::command(const std::string& cmd) {
  std::unique_lock lock(m_);
  // Acknowledgements are counted, so an old one cannot satisfy a new command: with 2 "stop" acks
  // before, this call waits for a third. The lock is held from here until the wait releases it, so
  // a quick ack is not missed.
  const int before = acks_[cmd];
  if (in_ < 0 || ended_ || !write_all(in_, cmd + "\n")) return false;
  return cv_.wait_for(lock, kCommandLimit, [&] { return acks_[cmd] > before || ended_; }) &&
         acks_[cmd] > before;
}

bool Provider::stop_listening() { return command("stop"); }
bool Provider::start_listening() { return command("start"); }
bool Provider::revoke_sessions() { return command("revoke"); }

}  // namespace zv::demo_stack
