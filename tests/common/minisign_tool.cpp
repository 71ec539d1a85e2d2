/*
 * Drives the installed minisign program through files in a private folder. The constructor
 * generates the key pair there and keeps the public file's text; sign then writes the data beside
 * it, runs the tool and reads back the signature file. A failed run becomes an exception, so
 * callers do not receive a signature from a tool that reported failure.
 */
#include "tests/common/minisign_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base/base64url.hpp"
#include "shell/plugins/updater.hpp"
#include "tests/common/wait.hpp"

extern char** environ;

namespace zv::test {
namespace {

constexpr const char* kTool = "/usr/bin/minisign";

// Runs the tool with stdin, stdout and stderr on /dev/null; true on exit 0.
bool run(std::vector<std::string> args) {
  // argv points into the strings of args, which is therefore taken by value and left unchanged
  // until the spawn. posix_spawn needs the closing null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kTool));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn takes the fixed path as it is and does not search PATH. It returns an error number
  // rather than setting errno.
  const int rc = posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const int status = wait_child(pid);  // a hung tool is killed
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base64(std::string_view bytes) { return zv::base64_encode(bytes); }

MinisignKeys::MinisignKeys() {
  // -G generates a pair and -W leaves the secret key without a password, since with stdin on
  // /dev/null nobody could type one.
  if (!run({"-G", "-W", "-p", (dir_ / "pub").string(), "-s", (dir_ / "sec").string()}))
    throw std::runtime_error("minisign -G failed");
  public_file_ = read_file(dir_ / "pub");
}

MinisignKeys::~MinisignKeys() = default;

std::string MinisignKeys::public_base64() const { return base64(public_file_); }

std::string MinisignKeys::sign(std::string_view data, bool legacy,
                               const std::string& trusted_comment) const {
  // The counter is shared by the process and atomic, so concurrent calls get their own names: the
  // first call uses data-1 and data-1.minisig.
  static std::atomic<int> counter{0};
  const auto file = dir_ / ("data-" + std::to_string(++counter));
  const auto sig = file.string() + ".minisig";
  write_file(file, data);
  std::vector<std::string> args = {"-S", "-s", (dir_ / "sec").string(), "-m", file.string(),
                                   "-x", sig};
  if (legacy) args.push_back("-l");
  // Without -t the tool writes its own default comment, so an empty text must not be passed on as
  // an argument.
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(trusted_comment);
  }
  if (!run(args)) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

std::string release_comment(const std::string& version, const std::string& target) {
  return "zarn-vorlix " + version + " " +
         (target.empty() ? zv::shell::plugins::default_update_target() : target);
}

}  // namespace zv::test
