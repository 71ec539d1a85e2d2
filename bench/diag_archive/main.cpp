// The diagnostics archive's memory. For an installer log of each size (log
// lines, which compress well, and incompressible bytes) a child process of
// its own writes the archive twice and prints the peak resident memory each
// call adds (VmHWM, reset before the call through /proc/self/clear_refs)
// beside the log plus the archive it wrote, and what stays resident after
// each call. The archive is written where the program writes it: on the
// blocking pool of the program's runtime, awaited by a task on one of its
// workers (a pool thread allocates from another malloc arena than a main
// thread, which changes what stays resident). The goal: a peak of at most
// the log plus the archive, nothing held afterwards.
//
//   diag_archive_bench [MiB ...]    (default 1 10 100)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "shell/app.hpp"
#include "src/support/archive.hpp"
#include "src/support/diagnostics.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace support = vorlix::support;

// A field of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// `mib` MiB of log lines or of random bytes, written a MiB at a time.
bool write_log(const fs::path& path, std::size_t mib, bool random) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string text;
  for (std::size_t seq = 0; text.size() < (1u << 20); ++seq) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "2026-05-14 13:45:%02zu [INFO] installer: step %zu of the package, %zu bytes\n",
                  seq % 60, seq, seq * 4096 % 99991);
    text += line;
  }
  text.resize(1u << 20);
  for (std::size_t i = 0; i < mib; ++i) {
    if (random) {
      auto bytes = zv::crypto::random_bytes(1u << 20);
      if (!bytes) return false;
      out << *bytes;
    } else {
      out << text;
    }
  }
  return static_cast<bool>(out.flush());
}

// The archive as the support command writes it: its job on the runtime's
// blocking pool, awaited by a task on the runtime.
zv::Result<support::DiagnosticsBundle> write_on_pool(zv::async::Runtime& runtime,
                                                     const zv::shell::AppHandle& app,
                                                     const support::SupportSettings& settings) {
  std::promise<zv::Result<support::DiagnosticsBundle>> done;
  auto written = done.get_future();
  auto task =
      [](zv::shell::AppHandle app, support::SupportSettings settings,
         std::promise<zv::Result<support::DiagnosticsBundle>>& out) -> zv::async::Task<void> {
    auto job = [app, settings] { return support::write_diagnostics_zip(app, {}, settings); };
    auto joined = co_await zv::async::run_blocking(std::move(job));
    if (!joined) {
      out.set_value(zv::err("bundle join error: " + joined.error()));
    } else {
      out.set_value(std::move(*joined));
    }
  };
  zv::async::spawn(runtime.executor(), task(app, settings, done));
  return written.get();
}

int child(std::size_t mib, bool random) {
  std::string pattern = (fs::temp_directory_path() / "zv-diag-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  auto settings = support::SupportSettings::defaults();
  settings.systemctl = (dir / "none").string();
  settings.journalctl = (dir / "none").string();
  settings.gdbus = (dir / "none").string();
  settings.route_table = dir / "none";
  settings.sys_class_net = dir / "none";
  settings.ipv4_addresses = [] { return std::vector<zv::platform::InterfaceAddress>{}; };
  settings.install_log = (dir / "install.log").string();
  const zv::shell::AppHandle app;  // no app log: the installer's is the one log
  zv::async::Runtime runtime;      // the program's, default size

  // Once without the log: what every call loads or sets up once is not
  // the log's (the pool's thread among it).
  auto warm = write_on_pool(runtime, app, settings);
  if (!warm) {
    std::fprintf(stderr, "archive failed: %s\n", warm.error().c_str());
    return 1;
  }
  fs::remove(warm->path);
  if (!write_log(settings.install_log, mib, random)) return 1;

  std::printf("%zu %s", mib, random ? "random" : "text");
  const long base = status_kib("VmRSS");
  for (int round = 0; round < 2; ++round) {
    if (!reset_peak()) {
      std::fprintf(stderr, "cannot reset the peak (/proc/self/clear_refs)\n");
      return 1;
    }
    const long before = status_kib("VmRSS");
    auto bundle = write_on_pool(runtime, app, settings);
    const long peak = status_kib("VmHWM");
    const long after = status_kib("VmRSS");
    if (!bundle) {
      std::fprintf(stderr, "archive failed: %s\n", bundle.error().c_str());
      return 1;
    }
    const auto archive = fs::file_size(bundle->path);
    fs::remove(bundle->path);
    std::printf(" %ld %ld %ju", peak - before, after - base, static_cast<std::uintmax_t>(archive));
  }
  std::printf("\n");
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--one") == 0) {
    return child(std::strtoul(argv[2], nullptr, 10), std::strcmp(argv[3], "random") == 0);
  }
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) sizes.emplace_back(argv[i]);
  if (sizes.empty()) sizes = {"1", "10", "100"};

  std::printf("diagnostics archive: the installer's log in memory, the archive in memory\n");
  std::printf("peak = resident memory the call adds at its peak; goal = log + archive\n");
  std::printf("held = resident above the start after the call (first, second)\n");
  std::printf("%-8s %-7s %12s %12s %12s %8s %12s %12s %12s\n", "log MiB", "bytes", "archive MiB",
              "peak MiB", "goal MiB", "peak/goal", "held MiB", "2nd peak", "2nd held");
  int failures = 0;
  for (const auto& mib : sizes) {
    for (const char* kind : {"text", "random"}) {
      int out[2];
      if (::pipe(out) != 0) return 1;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      std::string self = fs::read_symlink("/proc/self/exe").string();
      std::vector<char*> args = {self.data(), const_cast<char*>("--one"),
                                 const_cast<char*>(mib.c_str()), const_cast<char*>(kind), nullptr};
      pid_t pid = 0;
      const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);
      std::string line;
      char buf[256];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) line.append(buf, n);
      ::close(out[0]);
      int status = 0;
      if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        std::printf("%-8s %-7s failed\n", mib.c_str(), kind);
        ++failures;
        continue;
      }
      std::size_t log_mib = 0;
      char what[16] = {};
      long peak1 = 0, held1 = 0, peak2 = 0, held2 = 0;
      unsigned long long zip1 = 0, zip2 = 0;
      if (std::sscanf(line.c_str(), "%zu %15s %ld %ld %llu %ld %ld %llu", &log_mib, what, &peak1,
                      &held1, &zip1, &peak2, &held2, &zip2) != 8) {
        std::printf("%-8s %-7s unreadable: %s\n", mib.c_str(), kind, line.c_str());
        ++failures;
        continue;
      }
      const double archive = zip1 / 1048576.0;
      const double goal = static_cast<double>(log_mib) + archive;
      std::printf("%-8zu %-7s %12.2f %12.1f %12.1f %8.2f %12.1f %12.1f %12.1f\n", log_mib, what,
                  archive, peak1 / 1024.0, goal, peak1 / 1024.0 / goal, held1 / 1024.0,
                  peak2 / 1024.0, held2 / 1024.0);
    }
  }
  return failures ? 1 : 0;
}
