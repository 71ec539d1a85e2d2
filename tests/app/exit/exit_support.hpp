// Shared by the setup and exit tests: the host of the process-wide flow
// orchestrator, a temporary folder and a bounded wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/common/core_peer.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/wait.hpp"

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

using zv::test::TempDir;

// A bounded wait (the shared one, which also names what never happened).
inline bool wait_until(const std::function<bool()>& done) {
  return zv::test::wait_until(done, "the expected state");
}

}  // namespace vorlix::testing
