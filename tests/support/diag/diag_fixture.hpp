// Shared by the support diagnostics tests: a private temporary folder,
// stand-in programs written as shell scripts at known paths, and support
// settings pointed at them, which the test's cores are given.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "src/support/diagnostics.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/common/temp_dir.hpp"

namespace vorlix::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for the scope (none: unset).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class DiagTest : public ::testing::Test {
 protected:
  DiagTest() {
    settings = support::SupportSettings::defaults();
    // Generous: stand-ins must finish on a loaded machine; tests of the
    // limit itself set a short one.
    settings.child_time_limit = std::chrono::milliseconds(20'000);
    settings.ipv4_addresses = [] { return std::vector<zv::platform::InterfaceAddress>{}; };
    settings.route_table = dir / "no-route";
    settings.sys_class_net = dir / "net";
    settings.systemctl = (dir / "missing-systemctl").string();
    settings.journalctl = (dir / "missing-journalctl").string();
    settings.gdbus = (dir / "missing-gdbus").string();
    settings.install_log = (dir / "install.log").string();
    apply();
  }

  // Hands `settings` to the cores of this test, from their next command on.
  void apply() { cell->set(settings); }
  // For a core of this test.
  CorePeerOptions core_options() const { return {.support_settings = cell}; }

  // An executable /bin/sh script at dir/name.
  std::string script(const std::string& name, const std::string& body) {
    const auto path = dir / name;
    spit(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // A script that writes its arguments, one a line, to dir/name.args and
  // then runs `then`.
  std::string recorder(const std::string& name, const std::string& then = "exit 0") {
    return script(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            (dir / (name + ".args")).string() + "'\n" + then);
  }
  std::vector<std::string> recorded(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir / (name + ".args")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool was_run(const std::string& name) { return std::filesystem::exists(dir / (name + ".args")); }

  zv::test::TempDir scratch;
  std::filesystem::path dir = scratch.path();
  support::SupportSettings settings;
  std::shared_ptr<support::SupportSettingsCell> cell =
      std::make_shared<support::SupportSettingsCell>();
};

}  // namespace vorlix::testing
