#include "src/auth/pkce.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_safety.hpp"
#include "base/url.hpp"
#include "platform/socket_owner.hpp"

namespace vorlix::auth {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zarn_vorlix_lib::pkce";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr auto kPollWait = 100ms;

constexpr std::string_view kSuccessPage = R"(<!DOCTYPE html>
<html lang="de">
<head>
  <meta charset="utf-8">
  <title>Login erfolgreich</title>
  <style>
    body { font-family: -apple-system, sans-serif; padding: 3em; background: #1a1a1a; color: #eee; text-align: center; }
    h1 { color: #4ade80; margin-bottom: 0.5em; }
    p { color: #aaa; max-width: 400px; margin: 0 auto; }
  </style>
</head>
<body>
  <h1>✓ Login erfolgreich</h1>
  <p>Sie können diesen Tab schließen und zur ZARN Vorlix App zurückkehren.</p>
</body>
</html>
)";

using zv::text::os_error_text;

struct Answer {
  int status = 503;
  std::string body;
};

// One request the server's threads hand to the listener loop; the server
// thread waits for the loop's answer.
struct Pending {
  std::string target;
  std::promise<Answer> answer;
};

struct Inbox {
  zv::Mutex m;
  zv::CondVar cv;
  std::deque<std::shared_ptr<Pending>> queue GUARDED_BY(m);
  bool closed GUARDED_BY(m) = false;

  std::shared_ptr<Pending> pop(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    zv::MutexLock lock(m);
    while (queue.empty() && cv.wait_until(m, deadline)) {
    }
    if (queue.empty()) return nullptr;
    auto p = std::move(queue.front());
    queue.pop_front();
    return p;
  }

  // Queues a request target and waits for the loop's answer; an empty 503
  // once the listener has ended.
  Answer ask(std::string target) {
    auto pending = std::make_shared<Pending>();
    pending->target = std::move(target);
    auto answer = pending->answer.get_future();
    {
      zv::MutexLock lock(m);
      if (closed) return Answer{};
      queue.push_back(pending);
    }
    cv.notify_one();
    return answer.get();
  }

  // No request is taken any more; those still queued get an empty 503.
  void close() {
    std::deque<std::shared_ptr<Pending>> left;
    {
      zv::MutexLock lock(m);
      closed = true;
      left.swap(queue);
    }
    for (auto& p : left) p->answer.set_value(Answer{});
  }
};

// The listener's own small HTTP/1.1 server. Each connection gets one
// request: its head, at most LoopbackLimits::max_head bytes within its head time, is
// read on a thread of its own and its target handed to the loop; the answer
// goes out at once with "Connection: close" and no byte of a body is kept.
// At most LoopbackLimits::max_connections are served at a time; further ones are closed
// unanswered, so slow or idle peers cannot hold up the real redirect for
// long. The browser runs as our user: a connection from another user's
// socket is closed at once and takes no place, so other local users cannot
// fill the places.
class LoopbackServer {
 public:
  LoopbackServer(int fd, std::shared_ptr<Inbox> inbox, const LoopbackLimits& limits)
      : fd_(fd), inbox_(std::move(inbox)), limits_(limits) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) wake_r_ = p[0], wake_w_ = p[1];
  }
  ~LoopbackServer() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
  }
  bool is_valid() const { return fd_ >= 0 && wake_r_ >= 0; }

  // Accepts until stop(); then the listening socket is closed.
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) break;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (const auto owner = zv::platform::local_peer_uid(conn, limits_.owner_lookup);
          owner && *owner != our_uid_) {
        ::close(conn);
        continue;
      }
      if (active_->fetch_add(1) >= static_cast<int>(limits_.max_connections)) {
        active_->fetch_sub(1);
        ::close(conn);  // busy: refused
        continue;
      }
      try {
        std::thread(serve, conn, inbox_, active_, limits_).detach();
      } catch (const std::system_error&) {
        active_->fetch_sub(1);
        ::close(conn);
      }
    }
    ::close(std::exchange(fd_, -1));  // the port is free from here on
  }
  void stop() {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(wake_w_, &c, 1);
  }

 private:
  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A HEAD request gets the head a GET would have, without the body.
  static void answer(int fd, const Answer& a, bool head_only = false) {
    const std::string_view reason = zv::http::reason_phrase(static_cast<std::uint16_t>(a.status));
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        a.status, reason, kHtml, a.body.size());
    if (!head_only) out += a.body;
    write_all(fd, out);
  }

  // After the answer: the peer's unread bytes (a body, say) are read and
  // dropped for a moment, so that closing does not reset the connection
  // before the answer has arrived.
  static void linger_and_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + kDrainTime;
    char sink[16 * 1024];
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  static void serve(int fd, std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<int>> active,
                    LoopbackLimits limits) {
    const std::size_t max_head = limits.max_head;
    const auto deadline = std::chrono::steady_clock::now() + limits.head_timeout;
    std::string head;
    std::optional<std::size_t> end;
    char buf[2048];
    while (!end && head.size() <= max_head) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
      end = request_head_end(head);
    }
    if (end && *end > max_head) end.reset();
    std::optional<RequestHead> request;
    if (end) request = parse_request_head(std::string_view(head).substr(0, *end));
    if (request) {
      const bool head_only = request->method == "HEAD";
      answer(fd, inbox->ask(std::move(request->target)), head_only);
    } else if (head.size() > max_head) {
      answer(fd, Answer{431, {}});
    } else if (end) {
      answer(fd, Answer{400, {}});
    }
    // A head that did not come in time gets no answer.
    std::string().swap(head);
    linger_and_close(fd);
    active->fetch_sub(1);
  }

  int fd_ = -1;
  const std::uint32_t our_uid_ = ::geteuid();
  int wake_r_ = -1, wake_w_ = -1;
  std::shared_ptr<Inbox> inbox_;
  LoopbackLimits limits_;
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

struct ListenerThread {
  std::string expected_state;
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<Inbox> inbox;
  zv::async::OneShotReceiver<std::monostate> cancel;
  zv::async::OneShotSender<LoopbackOutcome> result;
};

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> params;
  auto url = zv::url::Url::parse("http://127.0.0.1" + target);
  if (!url) return params;
  for (auto& [name, value] : url->query_pairs()) params[name] = std::move(value);
  return params;
}

std::string value_of(const std::map<std::string, std::string>& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// What one request gets, and the outcome when it ends the listener.
std::optional<LoopbackOutcome> handle(const std::string& expected, Pending& request) {
  const auto params = query_of(request.target);
  const bool state_ok = state_matches(value_of(params, "state"), expected);
  auto mismatch = [&] {
    // Logged before the answer leaves, so whoever sees the answer finds the record.
    zv::log::warn(kTarget,
                  "[pkce] loopback state mismatch — ignoring request, continuing to listen");
    request.answer.set_value(
        {400, callback_error_page("State-Fehler", "Authorization state mismatch.")});
  };
  if (params.count("error")) {
    if (!state_ok) {
      mismatch();
      return std::nullopt;
    }
    std::string text = value_of(params, "error") + ": " + value_of(params, "error_description");
    request.answer.set_value({400, callback_error_page("Login-Fehler", text)});
    return LoopbackError{LoopbackError::Kind::Provider, std::move(text)};
  }
  if (!state_ok) {
    mismatch();
    return std::nullopt;
  }
  std::string code = value_of(params, "code");
  if (code.empty()) {
    zv::log::warn(kTarget,
                  "[pkce] loopback got valid state but no code — ignoring, continuing to listen");
    request.answer.set_value({400, callback_error_page("Ungültige Antwort", "Code fehlt")});
    return std::nullopt;
  }
  request.answer.set_value({200, std::string(kSuccessPage)});
  return LoopbackOutcome(std::move(code));
}

void loopback_listener_loop(std::unique_ptr<ListenerThread> self) {
  LoopbackServer& server = *self->server;
  std::atomic<bool> serving{true};
  std::thread accept_thread([&server, &serving] {
    server.run();
    serving = false;
  });

  LoopbackOutcome outcome;
  bool reported_stop = false;
  for (;;) {
    std::monostate signal;
    if (self->cancel.try_recv(signal) == zv::async::OneShotReceiver<std::monostate>::Poll::ready) {
      outcome = LoopbackError{LoopbackError::Kind::Cancelled, {}};
      break;
    }
    auto request = self->inbox->pop(kPollWait);
    if (!request) {
      if (!serving && !reported_stop) {
        reported_stop = true;
        zv::log::warn(kTarget, "[pkce] loopback recv_timeout error: {} — continuing",
                      "the server stopped accepting connections");
      }
      continue;
    }
    if (auto ended = handle(self->expected_state, *request)) {
      outcome = std::move(*ended);
      break;
    }
  }

  // The port is freed before the owner learns the outcome; a page being
  // written still reaches its browser.
  self->cancel = {};
  server.stop();
  accept_thread.join();
  self->inbox->close();
  self->result.send(std::move(outcome));
}

}  // namespace

std::string LoopbackError::display() const {
  if (kind == Kind::Provider) return "auth error from provider: " + text;
  return "listener cancelled";
}

std::string callback_error_page(std::string_view title, std::string_view message) {
  const std::string t = html_escape(title);
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + t +
         "</title></head>\n"
         "<body style=\"font-family:sans-serif;padding:2em;background:#1a1a1a;color:#eee\">\n"
         "<h1>" +
         t + "</h1><p>" + html_escape(message) +
         "</p>\n"
         "<p>Kehren Sie zur ZARN Vorlix App zurück.</p></body></html>";
}

std::string_view callback_success_page() { return kSuccessPage; }

bool state_matches(std::string_view received, std::string_view expected) {
  if (received.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(received[i] ^ expected[i]);
  return diff == 0;
}

std::optional<std::size_t> request_head_end(std::string_view bytes) {
  // An empty line: a line feed right after the previous one, a carriage
  // return between them allowed.
  for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    std::size_t next = i + 1;
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
  }
  return std::nullopt;
}

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head) {
  std::string_view rest = head;
  const std::string_view line = next_line(rest);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return std::nullopt;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  while (!rest.empty()) {
    const std::string_view header = next_line(rest);
    if (header.empty()) break;  // the end of the head
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos || !is_token(header.substr(0, colon))) return std::nullopt;
  }
  return RequestHead{std::string(method), std::string(target)};
}

zv::Result<LoopbackListener> start_loopback_listener(std::string expected_state) {
  return start_loopback_listener(std::move(expected_state), LoopbackLimits{});
}

zv::Result<LoopbackListener> start_loopback_listener(std::string expected_state,
                                                     const LoopbackLimits& limits) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zv::err("loopback bind failed: " + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return zv::err("loopback bind failed: " + os_error_text(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return zv::err("cannot read port: " + os_error_text(e));
  }
  const std::uint16_t port = ntohs(addr.sin_port);

  auto self = std::make_unique<ListenerThread>();
  self->expected_state = std::move(expected_state);
  self->inbox = std::make_shared<Inbox>();
  self->server = std::make_unique<LoopbackServer>(fd, self->inbox, limits);  // owns the socket now
  if (!self->server->is_valid())
    return zv::err("loopback server setup failed: " + os_error_text(errno));

  auto [cancel_tx, cancel_rx] = zv::async::oneshot<std::monostate>();
  auto [result_tx, result_rx] = zv::async::oneshot<LoopbackOutcome>();
  self->cancel = std::move(cancel_rx);
  self->result = std::move(result_tx);
  try {
    std::thread(loopback_listener_loop, std::move(self)).detach();
  } catch (const std::system_error& e) {
    // The thread never took `self`: its server closes the socket.
    return zv::err(std::string("loopback listener thread failed: ") + e.what());
  }
  return LoopbackListener{std::move(cancel_tx), std::move(result_rx), port};
}

}  // namespace vorlix::auth
