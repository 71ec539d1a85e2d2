/*
 * Starts a Node provider script as a child process and waits until it reports its address. The
 * constructor writes the test certificates, wires up the pipes, spawns the peer and reads one JSON
 * line from its output, which supplies the port, the issuer and optionally a logout address. The
 * order matters, because the script needs the certificate files at start and the accessors have
 * values only after the ready line. The destructor stops the child and then closes the pipe that
 * ties its life to this process.
 */
#include "tests/common/oidc_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/common/wait.hpp"

extern char** environ;

namespace zv::test {
namespace {

#ifndef ZV_SOURCE_DIR
// Without the build's definition, the scripts are looked up relative to the working directory.
#define ZV_SOURCE_DIR "."
#endif

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

OidcPeer::OidcPeer(std::string realm, std::string client_id)
    : OidcPeer("oidc-peer.mjs", {}, std::move(realm), std::move(client_id)) {}

OidcPeer::OidcPeer(const std::string& script_name, std::vector<std::string> extra_args,
                   std::string realm, std::string client_id) {
  const std::string source = ZV_SOURCE_DIR;
  const std::string script = source + "/tests/peers/" + script_name;
  // Checked before anything is spawned, so a missing install gives a clear message instead of a
  // Node import error after the start.
  if (!std::filesystem::exists(source + "/tests/peers/node_modules/oidc-provider")) {
    throw std::runtime_error("tests/peers/node_modules is missing: run scripts/install-deps.sh");
  }
  write_file(dir_ + "/ca.pem", pki_.ca_pem());
  write_file(dir_ + "/cert.pem", pki_.cert_pem());
  write_file(dir_ + "/key.pem", pki_.key_pem());
  ::chmod((dir_ + "/key.pem").c_str(), 0600);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The peer's standard input: a pipe whose writing end only this process
  // holds (close-on-exec, so no other child keeps it). However the test
  // process ends (a fixture that is never destroyed, a crash, a kill), the
  // kernel closes it and the peer ends with it.
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  lifeline_ = life[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps these two ends as stdin and stdout
  // while the original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, life[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {
      "node", script,     "--cert",  dir_ + "/cert.pem", "--key", dir_ + "/key.pem", "--realm",
      realm,  "--client", client_id, "--exit-with-stdin"};
  for (auto& a : extra_args) {
    // Replaces the 5 characters of "{dir}" and resumes after the inserted path, so the inserted
    // text is not scanned again. With dir_ "/tmp/x", "{dir}/db" becomes "/tmp/x/db".
    for (auto at = a.find("{dir}"); at != std::string::npos; at = a.find("{dir}", at + dir_.size()))
      a.replace(at, 5, dir_);
    args.push_back(std::move(a));
  }
  // The pointers are taken only once args is complete, because a later push_back could move the
  // strings and leave them dangling. env_store and envp follow the same order.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {"NODE_EXTRA_CA_CERTS=" + dir_ + "/ca.pem"};
  for (char** e = environ; *e; ++e) {
    // An inherited value is dropped, so the child sees a single entry, the one that makes Node
    // accept the test CA.
    if (std::string_view(*e).rfind("NODE_EXTRA_CA_CERTS=", 0) != 0) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data());
  // The parent must close its copy of the writing end; otherwise a dead peer would never show as
  // EOF in the loop below.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(life[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(lifeline_);
    throw std::runtime_error("cannot start node");
  }

  // The peer prints one line once it listens; EOF means it died, silence
  // past the deadline that it hangs.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (char c = 0; c != '\n';) {
    // The time left is computed anew for each byte, so slow output cannot stretch the wait beyond
    // 60 seconds in total. Reading single bytes stops exactly at the newline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(out[0], &c, 1) != 1)
      break;
    if (c != '\n') line += c;
  }
  ::close(out[0]);
  // A timeout or EOF leaves an empty or partial line, which fails to parse or lacks "port" and so
  // takes the failure path with the child's stderr in the message.
  const auto ready = nlohmann::json::parse(line, nullptr, false);
  if (ready.is_discarded() || !ready.contains("port")) {
    ::kill(pid_, SIGKILL);  // the destructor does not run for a failed start
    wait_child(pid_);
    ::close(lifeline_);
    throw std::runtime_error("OpenID peer did not start: " + line + "\n" +
                             read_file(dir_ + "/stderr.txt"));
  }
  base_ = "https://127.0.0.1:" + std::to_string(ready["port"].get<int>());
  issuer_ = ready["issuer"].get<std::string>();
  // Only loggedOut is optional; a script that does not report it leaves an empty address.
  logged_out_ = ready.value("loggedOut", "");
}

OidcPeer::~OidcPeer() {
  // SIGTERM comes first to let the peer shut down by itself. Reaping it here also leaves no zombie
  // behind and ends the process before the members holding its scratch folder are destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_child(pid_, std::chrono::seconds(10));  // killed outright when it lingers
  }
  if (lifeline_ >= 0) ::close(lifeline_);
}

}  // namespace zv::test
