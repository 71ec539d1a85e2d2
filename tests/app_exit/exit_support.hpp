// Shared by the setup and exit tests: the process-wide flow orchestrator's
// host, a temporary folder and a bounded wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/core_peer.hpp"

namespace vorlix::testing {

// The first core of the program: its setup creates the orchestrator, so
// every flow event of the program reaches its page, which listens to the
// four flow events. It also owns the runtime the tests' tasks run on.
class FlowHost {
 public:
  static CorePeer& get() {
    static CorePeer* peer = [] {
      auto* p = new CorePeer;
      for (const char* e : {"flow:vpn", "flow:auth", "flow:preflight", "flow:update"}) p->listen(e);
      return p;
    }();
    return *peer;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-exit-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls until `done` holds; the limit only keeps a broken test from hanging.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorlix::testing
