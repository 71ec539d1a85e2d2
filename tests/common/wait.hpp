// Waiting in tests: every wait has a deadline and ends in a failure that
// says what never happened, instead of hanging until ctest's limit. The limit
// is generous: it only ever ends a test that would otherwise hang.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace zv::test {

inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls until `done()` holds; false when the limit passes first, for the
// caller to assert in its own words.
template <class Done>
[[nodiscard]] bool eventually(Done&& done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same, with a test failure naming `what` when the limit passes.
template <class Done>
[[nodiscard]] bool wait_until(Done&& done, std::string_view what,
                              std::chrono::milliseconds limit = kWaitLimit) {
  if (eventually(std::forward<Done>(done), limit)) return true;
  ADD_FAILURE() << "gave up after " << limit.count() << " ms waiting for " << what;
  return false;
}

// The future's value; throws (failing the test) when it is not ready in time.
template <class T>
T get_within(std::future<T>& future, std::string_view what,
             std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("gave up after " + std::to_string(limit.count()) + " ms waiting for " +
                             std::string(what));
  }
  return future.get();
}

// Reaps a child process and gives its wait status; a child that outlives the
// limit is killed (and reaped) and -1 returned.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace zv::test
