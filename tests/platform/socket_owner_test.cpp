// The owner of a loopback connection's other end, for this user's and
// another user's sockets, over IPv4, IPv6 and v4-mapped addresses, through
// the kernel's socket table and, where its socket is refused, the text
// tables.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "tests/common/other_user.hpp"

namespace {

using namespace std::chrono_literals;

// Owns one descriptor and closes it when the scope ends, which also covers the early returns of
// ASSERT and the `continue` in the loops. Copying is deleted because two owners would close the
// same number twice; -1 means nothing is held.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// sockaddr_storage has room for either family, while `len` receives the size of the one actually
// used, which bind and connect need. `text` must be a numeric address of `family`, as names are
// not resolved.
sockaddr_storage address(int family, const char* text, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    len = sizeof in6;
  }
  return ss;
}

// A listening socket on `text` (port chosen by the system); its port, or 0.
std::uint16_t listen_on(Fd& sock, int family, const char* text) {
  // `sock` should come in empty, since its descriptor is overwritten here. On failure the new
  // socket stays in `sock`, so the caller's Fd still closes it.
  sock.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return 0;
  if (family == AF_INET6) {
    const int off = 0;  // v4-mapped addresses need a dual-stack socket
    ::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  socklen_t len = 0;
  sockaddr_storage ss = address(family, text, 0, len);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(sock.fd, 8) != 0)
    return 0;
  // getsockname reads `len` as the buffer's size before writing the address length, so it is set
  // back to the full size first. The call then replaces port 0 in `ss` with the port the system
  // chose.
  len = sizeof ss;
  ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                 : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// Polling first bounds the wait, so a connection that never comes yields -1 and a failed assertion
// instead of a test that hangs in accept.
int accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The listening and connecting sides have separate families because of the v4-mapped row: there an
// IPv4 client reaches an IPv6 socket, so the two ends describe one connection in different address
// forms.
struct Case {
  const char* what;
  int listen_family;
  const char* listen_address;
  int connect_family;
  const char* connect_address;
};

// Replaces the function that opens the kernel query socket and fails the way a denied permission
// does, with -1 and errno set.
int refused_socket() {
  errno = EACCES;
  return -1;
}

struct Lookup {
  const char* what;
  zv::platform::OwnerLookup lookup;
};
// The empty braces keep OwnerLookup's defaults; the second row swaps in the refusing opener, so
// the answer has to come from the text tables.
const Lookup kLookups[] = {
    {"sock_diag", {}},
    {"sock_diag refused: /proc/net", {&refused_socket, "/proc/net"}},
};

const Case kCases[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    {"v4-mapped", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
};

TEST(LocalPeerUid, BothEndsOfOurOwnConnectionAreOurs) {
  for (const auto& row : kLookups)
    for (const auto& c : kCases) {
      const auto& how = row.what;
      const auto& lookup = row.lookup;
      SCOPED_TRACE(std::string(how) + ", " + c.what);
      Fd listener;
      const std::uint16_t port = listen_on(listener, c.listen_family, c.listen_address);
      // Port 0 with an IPv6 listener is taken to mean that the machine lacks IPv6, and the row is
      // passed over. For IPv4 it falls through to the assertion and fails the test.
      if (port == 0 && c.listen_family == AF_INET6) {
        std::printf("[socket owner] no IPv6 loopback here, %s skipped\n", c.what);
        continue;
      }
      ASSERT_NE(port, 0);
      Fd client(::socket(c.connect_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      socklen_t len = 0;
      const sockaddr_storage to = address(c.connect_family, c.connect_address, port, len);
      // A blocking connect can finish before accept is called, because the kernel completes the
      // handshake into the listen backlog. That is why one thread can do both in turn.
      ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), len), 0);
      Fd accepted(accept_within(listener.fd, 20s));
      ASSERT_GE(accepted.fd, 0);
      // Asked from each end in turn, as the lookup must find the opposite socket whichever side
      // accepted.
      EXPECT_EQ(zv::platform::local_peer_uid(accepted.fd, lookup), ::geteuid());
      EXPECT_EQ(zv::platform::local_peer_uid(client.fd, lookup), ::geteuid());
    }
}

TEST(LocalPeerUid, AnotherUsersSocketIsTheirs) {
  if (!zv::test::can_be_other_user()) GTEST_SKIP() << "only root can act as another user";
  for (const auto& row : kLookups)
    for (const auto& c : kCases) {
      // A lambda may not capture a structured binding in clang 14.
      const auto& how = row.what;
      const auto& lookup = row.lookup;
      SCOPED_TRACE(std::string(how) + ", " + c.what);
      Fd listener;
      const std::uint16_t port = listen_on(listener, c.listen_family, c.listen_address);
      if (port == 0 && c.listen_family == AF_INET6) continue;
      ASSERT_NE(port, 0);
      socklen_t len = 0;
      const sockaddr_storage to = address(c.connect_family, c.connect_address, port, len);
      const int family = c.connect_family;
      // The other user connects, tells what it sees of our end, and holds the
      // connection until told to end.
      zv::test::OtherUser other([&to, len, family, &lookup](int from_test, int to_test) {
        // Runs as the other user. Each failing step returns its own number, 1 for connecting, 2
        // for reporting and 3 for waiting, and the test expects 0 from other.stop().
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) return 1;
        const auto ours = zv::platform::local_peer_uid(fd, lookup);
        // Widened to 64 bits so that -1 can stand for "no owner" without clashing with any
        // unsigned 32-bit user id.
        const std::int64_t seen = ours ? static_cast<std::int64_t>(*ours) : -1;
        if (::write(to_test, &seen, sizeof seen) != sizeof seen) return 2;
        // Only a negative read is a failure: the closed pipe makes it return 0, which is the
        // normal way to end.
        char c;
        pollfd p{from_test, POLLIN, 0};
        // Held until the test has looked (its end of the pipe closes) or the
        // deadline.
        if (::poll(&p, 1, 60'000) == 1 && ::read(from_test, &c, 1) < 0) return 3;
        ::close(fd);
        return 0;
      });
      ASSERT_TRUE(other.started());
      Fd accepted(accept_within(listener.fd, 20s));
      ASSERT_GE(accepted.fd, 0);
      // Looked up while the other user still holds its socket open; other.stop() therefore comes
      // last.
      EXPECT_EQ(zv::platform::local_peer_uid(accepted.fd, lookup), zv::test::kOtherUid);
      // Starts at -2, which the other side never sends, so a value that did not arrive differs
      // from its -1 for no owner.
      std::int64_t seen = -2;
      ASSERT_TRUE(other.read(&seen, sizeof seen, 20s));
      EXPECT_EQ(seen, static_cast<std::int64_t>(::geteuid()));
      EXPECT_EQ(other.stop(), 0);
    }
}

TEST(LocalPeerUid, NoOwnerForWhatIsNoTcpConnection) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fd r(pipe_fds[0]), w(pipe_fds[1]);
  EXPECT_EQ(zv::platform::local_peer_uid(r.fd), std::nullopt);
  // A Unix socket pair is connected and is a stream, but has no TCP peer, so being a connected
  // socket is not enough.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  EXPECT_EQ(zv::platform::local_peer_uid(a.fd), std::nullopt);
  // The right kind of socket, but without a peer there is no other end to look up.
  Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(zv::platform::local_peer_uid(unconnected.fd), std::nullopt);
  EXPECT_EQ(zv::platform::local_peer_uid(-1), std::nullopt);
}

// With neither source there is no owner to tell, not a guess.
TEST(LocalPeerUid, NoOwnerWhereNeitherTableCanBeRead) {
  Fd listener;
  const std::uint16_t port = listen_on(listener, AF_INET, "127.0.0.1");
  ASSERT_NE(port, 0);
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  const sockaddr_storage to = address(AF_INET, "127.0.0.1", port, len);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), len), 0);
  Fd accepted(accept_within(listener.fd, 20s));
  ASSERT_GE(accepted.fd, 0);
  // Both sources fail here, the opener by refusal and the tables because the directory does not
  // exist. The connection itself is real and set up as in the tests above, so the empty answer
  // comes from the missing sources.
  const zv::platform::OwnerLookup none{&refused_socket, "/nonexistent/proc/net"};
  EXPECT_EQ(zv::platform::local_peer_uid(accepted.fd, none), std::nullopt);
}

}  // namespace
