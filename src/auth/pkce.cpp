#include "src/auth/pkce.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/url.hpp"

namespace vorlix {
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

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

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
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Pending>> queue;
  bool closed = false;

  std::shared_ptr<Pending> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(m);
    cv.wait_for(lock, wait, [&] { return !queue.empty(); });
    if (queue.empty()) return nullptr;
    auto p = std::move(queue.front());
    queue.pop_front();
    return p;
  }

  // No request is taken any more; those still queued get an empty 503.
  void close() {
    std::deque<std::shared_ptr<Pending>> left;
    {
      std::lock_guard lock(m);
      closed = true;
      left.swap(queue);
    }
    for (auto& p : left) p->answer.set_value(Answer{});
  }
};

// The library's server on a socket bound by us, so that bind and port
// errors carry the system's own text.
class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(int fd) { svr_sock_ = fd; }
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
    request.answer.set_value(
        {400, callback_error_page("State-Fehler", "Authorization state mismatch.")});
    zv::log::warn(kTarget,
                  "[pkce] loopback state mismatch — ignoring request, continuing to listen");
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
    request.answer.set_value({400, callback_error_page("Ungültige Antwort", "Code fehlt")});
    zv::log::warn(kTarget,
                  "[pkce] loopback got valid state but no code — ignoring, continuing to listen");
    return std::nullopt;
  }
  request.answer.set_value({200, std::string(kSuccessPage)});
  return LoopbackOutcome(std::move(code));
}

void loopback_listener_loop(std::unique_ptr<ListenerThread> self) {
  LoopbackServer& server = *self->server;
  std::atomic<bool> serving{true};
  std::thread accept_thread([&server, &serving] {
    server.listen_after_bind();
    serving = false;
  });
  // stop() only acts on a running server: wait until it runs.
  for (int i = 0; i < 5000 && !server.is_running() && serving; ++i) std::this_thread::sleep_for(1ms);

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
  self->inbox->close();
  self->result.send(std::move(outcome));
  accept_thread.join();
}

}  // namespace

std::string LoopbackError::display() const {
  if (kind == Kind::Provider) return "auth error from provider: " + text;
  return "listener cancelled";
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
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

zv::Result<LoopbackListener> start_loopback_listener(std::string expected_state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zv::err("loopback bind failed: " + os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return zv::err("loopback bind failed: " + os_error(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return zv::err("cannot read port: " + os_error(e));
  }
  const std::uint16_t port = ntohs(addr.sin_port);

  auto self = std::make_unique<ListenerThread>();
  self->expected_state = std::move(expected_state);
  self->server = std::make_unique<LoopbackServer>(fd);
  if (!self->server->is_valid()) {
    ::close(fd);
    return zv::err("loopback server setup failed: the HTTP server is not usable");
  }
  self->inbox = std::make_shared<Inbox>();
  // Every method and path ends up in the loop.
  auto enqueue = [inbox = self->inbox](const httplib::Request& req, httplib::Response& res) {
    auto pending = std::make_shared<Pending>();
    pending->target = req.target;
    auto answer = pending->answer.get_future();
    bool queued;
    {
      std::lock_guard lock(inbox->m);
      queued = !inbox->closed;
      if (queued) inbox->queue.push_back(pending);
    }
    if (!queued) {
      // Arrived after the end.
      res.status = 503;
      res.set_content("", kHtml);
      return;
    }
    inbox->cv.notify_one();
    Answer a = answer.get();
    res.status = a.status;
    res.set_content(a.body, kHtml);
  };
  const std::string any = R"(.*)";
  auto& s = *self->server;
  s.Get(any, enqueue).Post(any, enqueue).Put(any, enqueue).Patch(any, enqueue);
  s.Delete(any, enqueue).Options(any, enqueue);

  auto [cancel_tx, cancel_rx] = zv::async::oneshot<std::monostate>();
  auto [result_tx, result_rx] = zv::async::oneshot<LoopbackOutcome>();
  self->cancel = std::move(cancel_rx);
  self->result = std::move(result_tx);
  try {
    std::thread(loopback_listener_loop, std::move(self)).detach();
  } catch (const std::system_error& e) {
    // The thread never took `self`: its server still owns the socket.
    ::close(fd);
    return zv::err(std::string("loopback listener thread failed: ") + e.what());
  }
  return LoopbackListener{std::move(cancel_tx), std::move(result_rx), port};
}

}  // namespace vorlix
