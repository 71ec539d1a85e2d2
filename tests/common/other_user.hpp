// Another local user, for tests of what other users of the machine can do: a
// forked child that drops to an unused user id and runs a body there. Only
// root may change users (CI runs the tests as root); elsewhere such tests
// skip.
//
//   zv::test::OtherUser holder([](int from_test, int to_test) { ...; return 0; });
//   ASSERT_TRUE(holder.read(&ready, 1, 20s));  // what the body reports
//   holder.tell_to_end();                      // its `from_test` ends
//   ASSERT_TRUE(holder.read(&count, sizeof count, 20s));
//   EXPECT_EQ(holder.stop(), 0);               // its exit status
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include "tests/common/wait.hpp"

namespace zv::test {

inline constexpr uid_t kOtherUid = 65534;  // "nobody"

inline bool can_be_other_user() { return ::geteuid() == 0; }

class OtherUser {
 public:
  // `body(from_test, to_test)` runs in the child as kOtherUid (user and
  // group); its result is the child's exit status. The child is a copy of a
  // process with threads, so the body makes system calls only (no
  // allocation, no locks, no gtest). `from_test` reaches its end once the
  // test calls stop().
  template <class Body>
  explicit OtherUser(Body body) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return;
    if (::pipe2(up, O_CLOEXEC) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      const gid_t g = kOtherUid;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(g, g, g) != 0 ||
          ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
        ::_exit(120);
      ::_exit(body(down[0], up[1]));
    }
    ::close(down[0]);
    ::close(up[1]);
    if (pid_ < 0) {
      ::close(down[1]);
      ::close(up[0]);
      return;
    }
    to_child_ = down[1];
    from_child_ = up[0];
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser() { stop(); }

  bool started() const { return pid_ > 0; }

  // Exactly `size` bytes the body wrote, within the limit.
  bool read(void* out, std::size_t size, std::chrono::milliseconds limit) {
    auto* at = static_cast<char*>(out);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (size > 0 && from_child_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_child_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n = ::read(from_child_, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return size == 0;
  }

  // The body's `from_test` reaches its end.
  void tell_to_end() {
    if (to_child_ >= 0) ::close(to_child_), to_child_ = -1;
  }

  // Tells the body to end, reaps the child and gives its exit status; -1
  // when it had to be killed or never ran.
  int stop() {
    tell_to_end();
    int code = -1;
    if (pid_ > 0) {
      const int status = wait_child(pid_);
      if (status >= 0 && WIFEXITED(status)) code = WEXITSTATUS(status);
      pid_ = -1;
    }
    if (from_child_ >= 0) ::close(from_child_), from_child_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace zv::test
