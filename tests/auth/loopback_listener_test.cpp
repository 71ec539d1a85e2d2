// The sign-in's loopback redirect listener, spoken to over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "src/auth/pkce.hpp"
#include "tests/common/other_user.hpp"
#include "tests/common/peak_memory.hpp"

namespace {

using namespace std::chrono_literals;
using vorlix::auth::LoopbackError;
using vorlix::auth::LoopbackOutcome;

// Letters and digits only, so the value goes into a query string without escaping. Tests build
// their near misses from it by cutting, changing or adding one character.
constexpr char kState[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";  // 43 characters

// Returns a connected socket that the caller must close, or -1 when the connect fails. That -1 is
// what exchange and send_raw turn into "<refused>", and what refused_eventually waits for.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Limits each recv on this socket to 20 seconds. A recv that runs out returns -1, which the
  // reading loops treat like the end of the answer.
  timeval limit{20, 0};  // a broken listener fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One request with "Connection: close"; the whole answer as received.
std::string exchange(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  const int fd = connect_to(port);
  // A marker no HTTP answer can equal. It keeps a port that refuses connections apart from an
  // empty string, which means the connection was accepted and closed without a byte.
  if (fd < 0) return "<refused>";
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A request without a body carries no Content-Length, so its head ends directly after the
  // Connection line.
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Reads until the peer closes instead of counting Content-Length. The request asked for a close,
  // so the end of the stream is the end of the answer, and bytes sent beyond the declared length
  // would show up in the comparisons.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Everything after the first blank line. Text without one, such as "<refused>" or an empty answer,
// gives an empty body, so tests that expect no body check the status line as well.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Without a line break, find gives npos and substr returns the whole text, so "<refused>" or an
// empty answer appears as such in the failure message.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Unwraps two layers: the outer one is empty when the 20 seconds run out, the inner one when the
// channel closed without a value. Each throws its own message, so the test fails with the cause
// instead of reading an empty result.
LoopbackOutcome await_outcome(vorlix::auth::LoopbackListener& l) {
  auto got = zv::async::block_on(zv::async::with_timeout(20s, l.result_receiver.recv()));
  if (!got) throw std::runtime_error("no outcome within the limit");
  if (!*got) throw std::runtime_error("result channel closed");
  return std::move(**got);
}

// The port may stay open briefly after the outcome is delivered, so this polls instead of checking
// once. 2000 tries with 10 ms pauses give it at least 20 seconds before the answer is false.
bool refused_eventually(std::uint16_t port) {
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Builds a query with the right state: q("&code=abc") gives "state=0123...EFG&code=abc", and q("")
// gives the state alone, which is the valid-state-but-no-code case.
std::string q(const std::string& s) { return "state=" + std::string(kState) + s; }

TEST(LoopbackListener, EndsWithTheCodeOnAnyPathAndMethod) {
  struct Case {
    std::string method, target, body, code;
  };
  // Besides path and method, the rows fix how the query is read: a repeated code takes the later
  // value, and a POST body has no influence on the result.
  const Case cases[] = {
      {"GET", "/callback?" + q("&code=abc"), "", "abc"},
      {"GET", "/?" + q("&code=abc"), "", "abc"},
      {"POST", "/anything/else?" + q("&code=c1"), "ignored=1", "c1"},
      {"GET", "/callback?code=first&" + q("&code=second"), "", "second"},  // the last one counts
      {"GET", "/callback?" + q("&code=a%2Bb+c"), "", "a+b c"},             // %2B and + decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each row needs a fresh listener, because a valid redirect ends the one that receives it.
    auto listener = vorlix::auth::start_loopback_listener(kState);
    ASSERT_TRUE(listener.ok()) << listener.error();
    const std::string answer = exchange(listener->port, c.method, c.target, c.body);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(body_of(answer), vorlix::auth::callback_success_page());
    // The outcome is collected after the page has been read in full, so a row passes only if the
    // browser got its answer and the waiting side got the decoded code.
    EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(c.code));
    EXPECT_TRUE(refused_eventually(listener->port));
  }
}

TEST(LoopbackListener, PagesAreExactAndEscaped) {
  // Title and message both contain markup characters, and the title is used twice, in the title
  // element and in the heading. Comparing the whole page shows that each place is escaped: <T&'>
  // becomes &lt;T&amp;&#39;&gt; in both.
  EXPECT_EQ(
      vorlix::auth::callback_error_page("<T&'>", "a \"b\" & <i>c</i>"),
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>&lt;T&amp;&#39;&gt;</title>"
      "</head>\n<body style=\"font-family:sans-serif;padding:2em;background:#1a1a1a;"
      "color:#eee\">\n<h1>&lt;T&amp;&#39;&gt;</h1><p>a &quot;b&quot; &amp; &lt;i&gt;c&lt;/i&gt;"
      "</p>\n<p>Kehren Sie zur ZARN Vorlix App zurück.</p></body></html>");
  const std::string_view success = vorlix::auth::callback_success_page();
  EXPECT_NE(success.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(success.find("<h1>✓ Login erfolgreich</h1>"), std::string::npos);
  EXPECT_NE(success.find("<p>Sie können diesen Tab schließen und zur ZARN Vorlix App "
                         "zurückkehren.</p>"),
            std::string::npos);
  EXPECT_EQ(success.back(), '\n');
}

TEST(LoopbackListener, ProviderErrorNeedsTheMatchingState) {
  // Set up before the listener starts, so that its warnings are collected from the first request
  // on.
  zv::log::Capture log;
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  const std::string mismatch =
      vorlix::auth::callback_error_page("State-Fehler", "Authorization state mismatch.");
  // Without the state, or with a wrong one, nobody but the provider can end
  // the sign-in: the page says so and the listener goes on.
  for (const std::string target : {"/callback?error=access_denied&error_description=x",
                                   "/callback?error=access_denied&state=wrong&code=c"}) {
    const std::string answer = exchange(listener->port, "GET", target);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << target;
    EXPECT_EQ(body_of(answer), mismatch) << target;
  }
  // This request carries the right state, an error and a code together. The error wins: the
  // outcome is the provider error and the code is dropped.
  const std::string answer = exchange(
      listener->port, "GET",
      "/callback?error=access_denied&error_description=%3Cb%3ENein%3C%2Fb%3E&code=c&" + q(""));
  EXPECT_EQ(body_of(answer),
            vorlix::auth::callback_error_page("Login-Fehler", "access_denied: <b>Nein</b>"));
  // The description is decoded from %3Cb%3E to <b> first and escaped for the page afterwards. The
  // outcome checked next keeps the decoded, unescaped text, so whoever displays it must escape it
  // for their own output.
  EXPECT_NE(answer.find("access_denied: &lt;b&gt;Nein&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(LoopbackError{LoopbackError::Kind::Provider,
                                                                    "access_denied: <b>Nein</b>"}));
  // Two entries for the two mismatched requests. The provider error with the right state adds no
  // warning.
  EXPECT_EQ(log.messages(zv::log::Level::Warn),
            std::vector<std::string>(
                2, "[pkce] loopback state mismatch — ignoring request, continuing to listen"));
  EXPECT_TRUE(refused_eventually(listener->port));
}

TEST(LoopbackListener, WrongStateOrMissingCodeKeepsListening) {
  zv::log::Capture log;
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  // With the target that appends an x, these give a state one character short (42), one of equal
  // length with a different character at index 20, and one too long (44). A comparison that stops
  // at the shorter length or checks only the length would let one of them through.
  std::string prefix(kState);
  prefix.pop_back();
  std::string one_byte(kState);
  one_byte[20] = '_';
  struct Case {
    std::string target, title, message;
  };
  // The first four rows fail on the state, the last two have the right state but a missing or an
  // empty code. An empty code counts as missing, so it cannot end the sign-in.
  const Case cases[] = {
      {"/favicon.ico", "State-Fehler", "Authorization state mismatch."},
      {"/callback?state=" + prefix + "&code=c", "State-Fehler", "Authorization state mismatch."},
      {"/callback?state=" + one_byte + "&code=c", "State-Fehler", "Authorization state mismatch."},
      {"/callback?state=" + std::string(kState) + "x&code=c", "State-Fehler",
       "Authorization state mismatch."},
      {"/callback?" + q(""), "Ungültige Antwort", "Code fehlt"},
      {"/callback?" + q("&code="), "Ungültige Antwort", "Code fehlt"},
  };
  // All rows go to the same listener, so each row after the first also shows that the one before
  // it did not end the listener.
  for (const auto& c : cases) {
    const std::string answer = exchange(listener->port, "GET", c.target);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << c.target;
    EXPECT_EQ(body_of(answer), vorlix::auth::callback_error_page(c.title, c.message)) << c.target;
  }
  // One warning for each of the six rows: four for the state, two for the code.
  EXPECT_EQ(log.messages(zv::log::Level::Warn).size(), 6u);
  EXPECT_TRUE(
      log.contains("[pkce] loopback got valid state but no code — ignoring, continuing to listen"));
  // Still there: a valid redirect ends it.
  EXPECT_EQ(status_line(exchange(listener->port, "GET", "/callback?" + q("&code=late"))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(std::string("late")));
}

TEST(LoopbackListener, AnIdleConnectionBlocksNothing) {
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  // A browser's pre-connection that never sends a request.
  const int idle = connect_to(listener->port);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(status_line(exchange(listener->port, "GET", "/callback?" + q("&code=c"))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(std::string("c")));
  EXPECT_TRUE(refused_eventually(listener->port));
  ::close(idle);
}

TEST(LoopbackListener, CancelEndsItAndADroppedSenderDoesNot) {
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  // Moved out so the sender stays alive while the second listener is tested. The first listener
  // keeps running meanwhile and is cancelled through it later.
  auto kept = std::move(listener->cancel_sender);
  {
    auto dropped = vorlix::auth::start_loopback_listener(kState);
    ASSERT_TRUE(dropped.ok());
    // Assigning an empty sender destroys the real one, which closes its side of the channel
    // without sending anything.
    dropped->cancel_sender = {};  // dropped without a signal: no cancellation
    // Gives the listener time to notice the dropped sender. Without the pause, the redirect could
    // arrive before a wrong cancellation took effect and the test would pass regardless.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status_line(exchange(dropped->port, "GET", "/?" + q("&code=d"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(await_outcome(*dropped), LoopbackOutcome(std::string("d")));
  }
  // The one real-time check: a cancel is seen within about one poll.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(kept.send({}));
  EXPECT_EQ(await_outcome(*listener),
            LoopbackOutcome(LoopbackError{LoopbackError::Kind::Cancelled, {}}));
  const auto took = std::chrono::steady_clock::now() - sent;
  // The clock starts before the send and stops once the outcome has arrived, so the bound covers
  // the delivery of the result too.
  EXPECT_LT(took, 1500ms) << "the cancel waited for more than a poll";
  EXPECT_TRUE(refused_eventually(listener->port));
  // A default-constructed error reads as a cancellation.
  EXPECT_EQ(LoopbackError{}.display(), "listener cancelled");
}

TEST(LoopbackListener, ShowsTheSuccessPageWhenNobodyAwaitsTheCode) {
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  const auto port = listener->port;
  // Drops the receiving end, so the code has nowhere to go. The browser must still get its page
  // and the port must still close.
  listener->result_receiver = {};
  EXPECT_EQ(body_of(exchange(port, "GET", "/callback?" + q("&code=c"))),
            vorlix::auth::callback_success_page());
  EXPECT_TRUE(refused_eventually(port));
}

// Sends `bytes` (as much as the listener takes before it closes) and returns
// the whole answer.
std::string send_raw(std::uint16_t port, const std::string& bytes) {
  // Unlike exchange, this adds no headers and sends the bytes exactly as given, so malformed and
  // oversized requests reach the listener unchanged.
  const int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  // The receive limit from connect_to does not cover sending. Without this one, a listener that
  // stopped reading but kept the connection open would block send once the socket buffers were
  // full.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // One send may take only part of a request of several megabytes, so the loop continues from
    // the first byte not yet taken.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener has closed: its answer is waiting
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // The shutdown above closed only the sending direction, so the peer sees the end of the request
  // while the answer can still be read here.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// What a peer sends is bounded: a head of at most 8 KiB, no body kept, and
// every connection answered at once and closed.
TEST(LoopbackListener, HostileRequestsAreAnsweredWithinTheirBounds) {
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  const std::string mismatch =
      vorlix::auth::callback_error_page("State-Fehler", "Authorization state mismatch.");
  // These headers are 8 bytes each and no blank line follows them, so the head never ends. The
  // listener has to refuse it by size and cannot wait for its end.
  std::string many_headers = "GET /callback HTTP/1.1\r\n";
  while (many_headers.size() < 2 * 1024 * 1024) many_headers += "X-A: b\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string status;
    std::string body;
  };
  // An empty expected body marks requests refused while their head is being read. The last two
  // have a well-formed head and get as far as the state check, so they receive the mismatch page.
  // The long header has 9216 bytes of value against a limit of 8192 for the whole head.
  const Case cases[] = {
      {"a 9 KiB header", "GET /x HTTP/1.1\r\nX-Long: " + std::string(9 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"2 MiB of short headers", many_headers, "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"no request line", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"a 4 MiB body",
       "POST /callback?state=x&code=c HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" +
           std::string(4 * 1024 * 1024, 'b'),
       "HTTP/1.1 400 Bad Request", mismatch},
      {"an unknown method", "BREW /?state=x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       mismatch},
  };
  for (const auto& c : cases) {
    const long before = zv::test::peak_rss_kib();
    const std::string answer = send_raw(listener->port, c.bytes);
    // The memory growth is printed for the reader of the test log; no expectation depends on it.
    zv::test::print_peak_growth(std::string("loopback listener, ") + c.what, before);
    EXPECT_EQ(status_line(answer), c.status) << c.what;
    EXPECT_EQ(body_of(answer), c.body) << c.what;
    // None of these requests asks for a close, so the header shows the listener closing on its own
    // account.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
  }
  // None of them ended the sign-in.
  EXPECT_EQ(status_line(exchange(listener->port, "GET", "/callback?" + q("&code=c"))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(std::string("c")));
}

// Peers that trickle their head or send nothing are cut off after the head
// time; meanwhile the real redirect is served.
TEST(LoopbackListener, SlowPeersDoNotHoldUpTheRedirect) {
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  // Declared before the threads that hold a reference to it, and it must live until they are
  // joined.
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_to(listener->port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // The descriptor is captured by value, because the loop variable is gone by the time the
    // thread runs. The flag is captured by reference, so setting it reaches all threads.
    tricklers.emplace_back([fd, &stop] {
      // A byte every 100 ms, for far longer than the head time.
      for (int n = 0; n < 300 && !stop; ++n) {
        // Fails once the listener has closed the connection, which ends the thread early. The
        // repeated X never forms a complete request line.
        if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  const int idle = connect_to(listener->port);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(status_line(exchange(listener->port, "GET", "/callback?" + q("&code=c"))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(std::string("c")));
  // Every slow connection ends, unanswered, long before it would have sent
  // its last byte (30 s).
  const auto start = std::chrono::steady_clock::now();
  // The silent connection joins the trickling ones, so the same loop checks it and the same loop
  // closes it.
  fds.push_back(idle);
  for (int fd : fds) {
    char buf[64];
    // Zero is an orderly close and -1 a reset, but -1 is also what the 20 second receive limit
    // gives. The bound on the total time below tells them apart: a single recv that timed out
    // would already use up the 20 seconds.
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("[loopback] slow connections closed after %lld ms more\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, 20s);
  stop = true;
  // Joined before the descriptors are closed, because a thread still sending could otherwise write
  // to a number that has been reused for another socket.
  for (auto& t : tricklers) t.join();
  for (int fd : fds) ::close(fd);
}

TEST(LoopbackListener, ServesAtMostSoManyConnectionsAtATime) {
  vorlix::auth::LoopbackLimits limits;
  limits.head_timeout = 60s;  // the idle ones stay for the whole test
  auto listener = vorlix::auth::start_loopback_listener(kState, limits);
  ASSERT_TRUE(listener.ok());
  std::vector<int> idle;
  // The count comes from the limits passed to the listener, so the test still fills every place if
  // the default changes.
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    idle.push_back(connect_to(listener->port));
    ASSERT_GE(idle.back(), 0);
  }
  // One more is closed unanswered, even with a valid redirect.
  EXPECT_EQ(exchange(listener->port, "GET", "/callback?" + q("&code=early")), "");
  // Once a place is free, the redirect gets through.
  ::close(idle.back());
  // Removed from the list so that the loop at the end does not close the same number a second
  // time.
  idle.pop_back();
  std::string answer;
  // The listener needs a moment to notice the closed connection, and until then new ones are still
  // turned away with an empty answer. 200 tries with 50 ms pauses allow about 10 seconds.
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    answer = exchange(listener->port, "GET", "/callback?" + q("&code=c"));
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(std::string("c")));
  for (int fd : idle) ::close(fd);
}

// Another local user holding connections open, and opening new ones as
// fast as they are closed, cannot keep the browser (our user) out.
void another_users_connections_take_no_place(vorlix::auth::LoopbackLimits limits) {
  // With so long a head time, a place taken by the other user would not free itself during the
  // test, so the redirect can succeed only if those connections are not counted.
  limits.head_timeout = 60s;  // a connection that got a place would keep it
  auto listener = vorlix::auth::start_loopback_listener(kState, limits);
  ASSERT_TRUE(listener.ok());
  constexpr int kHolders = 20;
  // Travels as raw bytes from the other user's side to the test, so both ends must read and write
  // the same struct.
  struct Counts {
    std::uint32_t closed = 0, answer_bytes = 0;
  };
  const std::uint16_t port = listener->port;
  zv::test::OtherUser holders([port](int from_test, int to_test) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fds[kHolders];
    // -1 marks a free slot. Each round fills the free slots again, which keeps up to 20
    // connections open or being retried.
    for (int& fd : fds) fd = -1;
    Counts counts;
    int connects = 0;
    bool told = false;
    for (int round = 0; round < 12'000; ++round) {  // two minutes at most
      for (int& fd : fds) {
        if (fd >= 0) continue;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          // Counts successful connects over the whole run, not those open now, so the listener may
          // already have closed some when the ready signal goes out.
          ++connects;
        } else if (fd >= 0) {
          ::close(fd);
          fd = -1;
        }
      }
      // Tells the test once that the pressure is on. If the write fails, told stays false and the
      // next round tries again.
      if (!told && connects >= kHolders) {
        told = ::write(to_test, "r", 1) == 1;
      }
      // Entry 0 is the test's signal to end, and entries 1 to 20 match slots 0 to 19. poll skips
      // negative descriptors and reports no events for them, so free slots need no special
      // handling.
      pollfd p[kHolders + 1];
      p[0] = {from_test, POLLIN, 0};
      for (int i = 0; i < kHolders; ++i) p[i + 1] = {fds[i], POLLIN, 0};
      ::poll(p, kHolders + 1, 100);
      if (p[0].revents) break;
      for (int i = 0; i < kHolders; ++i) {
        if (fds[i] < 0 || !p[i + 1].revents) continue;
        char buf[512];
        // Does not block even if the event has passed, so one connection cannot stall the others.
        // EAGAIN leaves the slot as it is, while an end of stream or another error frees it and
        // counts as closed.
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          counts.answer_bytes += static_cast<std::uint32_t>(n);
        } else if (n == 0 || errno != EAGAIN) {
          ::close(fds[i]);
          fds[i] = -1;
          ++counts.closed;
        }
      }
      // Reconnecting at once, but not in a tight loop that would use up
      // the loopback's ports.
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    // Connections still open at the end are closed here without being counted, so closed covers
    // just those the listener ended.
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    // The return value comes back through holders.stop(): 0 when the counts were written in full,
    // 3 otherwise.
    return ::write(to_test, &counts, sizeof counts) == sizeof counts ? 0 : 3;
  });
  ASSERT_TRUE(holders.started());
  char ready = 0;
  // Waits for the ready byte, so that the requests below compete with the other user's connections
  // from the start.
  ASSERT_TRUE(holders.read(&ready, 1, 20s)) << "the other user never connected";

  const std::string mismatch =
      vorlix::auth::callback_error_page("State-Fehler", "Authorization state mismatch.");
  int answered = 0;
  // A wrong state gets a full answer without ending the listener, so the same listener can be
  // asked 40 times while the other user keeps reconnecting. Even one request turned away makes the
  // count fall short.
  for (int i = 0; i < 40; ++i) {
    const std::string answer = exchange(port, "GET", "/callback?state=wrong&code=c");
    if (status_line(answer) == "HTTP/1.1 400 Bad Request" && body_of(answer) == mismatch)
      ++answered;
  }
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(status_line(exchange(port, "GET", "/callback?" + q("&code=c"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(std::string("c")));

  // The order matters: the other side sends its counts only after leaving its loop, so it is told
  // to end first, then read, and its exit status is collected last.
  holders.tell_to_end();
  Counts counts;
  ASSERT_TRUE(holders.read(&counts, sizeof counts, 20s));
  EXPECT_EQ(holders.stop(), 0);
  // Each of theirs was closed unanswered, the first twenty at least.
  EXPECT_GE(counts.closed, static_cast<std::uint32_t>(kHolders));
  EXPECT_EQ(counts.answer_bytes, 0u);
}

TEST(LoopbackListener, AnotherUsersConnectionsTakeNoPlace) {
  if (!zv::test::can_be_other_user()) GTEST_SKIP() << "only root can act as another user";
  another_users_connections_take_no_place({});
}

// The same where the kernel refuses its socket-table socket: the owners
// come from /proc/net/tcp instead.
TEST(LoopbackListener, AnotherUsersConnectionsTakeNoPlaceWithoutSockDiag) {
  if (!zv::test::can_be_other_user()) GTEST_SKIP() << "only root can act as another user";
  vorlix::auth::LoopbackLimits limits;
  // Fails the way a refused system call does, with -1 and errno set, which sends the listener down
  // its other lookup path.
  limits.owner_lookup.open_sock_diag = [] {
    errno = EACCES;
    return -1;
  };
  another_users_connections_take_no_place(limits);
}

// HEAD gets the head GET would get and no body, whatever the answer.
TEST(LoopbackListener, HeadGetsTheHeadWithoutTheBody) {
  auto listener = vorlix::auth::start_loopback_listener(kState);
  ASSERT_TRUE(listener.ok());
  // These targets are all answered with an error page and leave the listener running, so GET and
  // HEAD can be compared on the same one.
  for (const std::string& target : {std::string("/callback?state=wrong&code=c"),
                                    "/callback?" + q(""), std::string("/favicon.ico")}) {
    const std::string get = exchange(listener->port, "GET", target);
    const std::string head = exchange(listener->port, "HEAD", target);
    // With an empty body the comparison below would hold even if HEAD were treated exactly like
    // GET.
    ASSERT_FALSE(body_of(get).empty()) << target;
    // Compared byte for byte, so the two heads must agree in every header, including the length of
    // the body that HEAD leaves out.
    EXPECT_EQ(head, get.substr(0, get.size() - body_of(get).size())) << target;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body_of(get).size()) + "\r\n"),
              std::string::npos)
        << target;
  }
  // A redirect by HEAD still ends the sign-in, and its page is not sent.
  const std::string head = exchange(listener->port, "HEAD", "/callback?" + q("&code=h"));
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " +
                      std::to_string(vorlix::auth::callback_success_page().size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(await_outcome(*listener), LoopbackOutcome(std::string("h")));
  // Only the method HEAD: the name is case-sensitive.
  auto other = vorlix::auth::start_loopback_listener(kState);
  // A new listener is needed because the HEAD redirect ended the first one.
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(body_of(exchange(other->port, "head", "/x")),
            vorlix::auth::callback_error_page("State-Fehler", "Authorization state mismatch."));
}

TEST(LoopbackListener, RequestHeadsAreReadStrictly) {
  // The result is the offset just past the blank line: 16 bytes of request line, 6 of header and 2
  // of blank line make 24, where the body starts. Bare line feeds count as line ends too, and a
  // head without its blank line gives no value.
  EXPECT_EQ(vorlix::auth::request_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(vorlix::auth::request_head_end("GET / HTTP/1.1\n\n"), 16u);
  EXPECT_FALSE(vorlix::auth::request_head_end("GET / HTTP/1.1\r\nA: b\r\n").has_value());
  struct Case {
    std::string head;
    bool ok;
    std::string target;
  };
  // The accepted rows show that a target need not be a path and that HTTP/1.0 is allowed. Each
  // rejected row breaks one rule: an extra space in the request line, the version, a character not
  // allowed in a method, a control character in the target, or a header without a colon or a name.
  const Case cases[] = {
      {"GET /callback?a=b HTTP/1.1\r\nHost: x\r\n\r\n", true, "/callback?a=b"},
      {"OPTIONS * HTTP/1.0\r\n\r\n", true, "*"},
      {"GET /a b HTTP/1.1\r\n\r\n", false, ""},
      {"GET  / HTTP/1.1\r\n\r\n", false, ""},
      {"GET / HTTP/2\r\n\r\n", false, ""},
      {"G(T / HTTP/1.1\r\n\r\n", false, ""},
      {"GET /\x01 HTTP/1.1\r\n\r\n", false, ""},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", false, ""},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    auto head = vorlix::auth::parse_request_head(c.head);
    EXPECT_EQ(head.has_value(), c.ok) << c.head;
    // Guards the access, so a row that is wrongly rejected is reported above and the remaining
    // rows still run.
    if (head) {
      EXPECT_EQ(head->target, c.target) << c.head;
    }
  }
}

TEST(LoopbackListener, StateComparisonTable) {
  EXPECT_TRUE(vorlix::auth::state_matches(kState, kState));
  EXPECT_FALSE(vorlix::auth::state_matches("", kState));
  // A correct beginning is not enough: the first 42 of the 43 characters must not match.
  EXPECT_FALSE(vorlix::auth::state_matches(std::string(kState).substr(0, 42), kState));
  EXPECT_TRUE(vorlix::auth::state_matches("", ""));
}

}  // namespace
