/*
 * Probes real local servers and compares the rows run_health_checks returns, first called directly
 * through probe, then as a command of a CorePeer. The helpers cover the ways a target can behave:
 * PlainServer answers as its handlers say, Hangup takes the request and drops the connection, and
 * listeners from the test library refuse or stay silent. PlainServer has an order to keep:
 * handlers first, then start, then the probe.
 */
#include "src/support/health.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/common/core_peer.hpp"
#include "tests/common/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using vorlix::support::HealthCheck;
using vorlix::testing::CorePeer;
namespace support = vorlix::support;

// Longer than the 3000 ms connect limit, so a target that accepts and then stays silent runs into
// this one. SilentTargetsWaitTogether builds both its bounds on it: at least 4000 ms a row, under
// 16000 ms for all four.
constexpr auto kTotal = 4000ms;

// One CA for the whole program, made once (its keys take a while).
const zv::test::TestPki& pki() {
  static zv::test::TestPki p;
  return p;
}

// A probe client that trusts the test CA.
std::shared_ptr<support::HealthClient> test_client() {
  // Each call makes a fresh client, so a failure kept by one can't reach the next probe.
  return std::make_shared<support::HealthClient>(support::HealthClientOptions{
      .connect_timeout = 3000ms, .total_timeout = kTotal, .extra_ca_pem = pki().ca_pem()});
}

// A plain HTTP server on 127.0.0.1.
class PlainServer {
 public:
  // The port is bound here but served from start on, so url gives a usable address while handlers
  // are still being registered.
  PlainServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  ~PlainServer() {
    // stop makes listen_after_bind return, which lets the join end. A server that was not started
    // has no thread to join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Accepts connections and closes each at once, before any answer.
class Hangup {
 public:
  Hangup() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname reads
    // it back, in network byte order, for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);  // the request arrives, no answer leaves
        ::close(c);
      }
    });
  }
  // On Linux shutdown wakes the accept blocked in the thread, and its error ends the loop. close
  // alone would leave it waiting, and the join would hang.
  ~Hangup() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Blocks the calling thread until the rows are in. The default argument is evaluated on each call,
// so probes that name no client don't share one.
std::vector<HealthCheck> probe(std::vector<support::HealthTarget> targets,
                               std::shared_ptr<support::HealthClient> client = test_client()) {
  return zv::async::block_on(support::run_health_checks(std::move(client), std::move(targets)));
}

TEST(HealthChecks, RowsKeepTargetOrderWhateverOrderAnswersComeIn) {
  PlainServer plain;
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;  // target 3 answers first, then 2, 1, 0
  plain.server().Get(R"(/slow/(\d))", [&](const httplib::Request& req, httplib::Response& res) {
    const int i = std::stoi(req.matches[1]);
    std::unique_lock lock(m);
    // Target i waits for 3 - i answers before its own: target 3 for none, target 0 for the three
    // others. Probes made one after another would leave target 0 waiting for answers that can't
    // come yet, so the test also needs them to overlap. The wait gives up the lock, which lets the
    // other handlers in.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return answered == 3 - i; })) << "target " << i;
    ++answered;
    // The waiters have different conditions, so all are woken; notify_one could pick a target
    // whose turn has not come.
    cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  std::string agent;
  plain.server().Get("/agent", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.status = 204;
  });
  plain.start();

  std::vector<support::HealthTarget> targets;
  for (int i = 0; i < 4; ++i)
    targets.push_back({"T" + std::to_string(i), plain.url("/slow/" + std::to_string(i))});
  const auto rows = probe(targets);
  ASSERT_EQ(rows.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].label, targets[i].first);
    EXPECT_EQ(rows[i].url, targets[i].second);
    EXPECT_TRUE(rows[i].ok);
    EXPECT_EQ(rows[i].status_code, 200);
    EXPECT_TRUE(rows[i].latency_ms.has_value());
    EXPECT_EQ(rows[i].error, std::nullopt);
  }

  // No targets give no rows, and equal targets are not merged: two entries give two rows.
  EXPECT_TRUE(probe({}).empty());
  const auto twice = probe({{"A", plain.url("/agent")}, {"A", plain.url("/agent")}});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], (HealthCheck{"A", plain.url("/agent"), true, 204, twice[0].latency_ms, {}}));
  EXPECT_EQ(twice[1].status_code, 204);
  EXPECT_EQ(agent, "zarn-vorlix-diagnostics/1.0");
}

TEST(HealthChecks, StatusRangesRedirectsAndTls) {
  PlainServer plain;
  auto& s = plain.server();
  s.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/ok"), 301);
  });
  s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("up", "text/plain");
  });
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
  });
  // /hop/{n}/{left}: `left` more redirects, then 200.
  s.Get(R"(/hop/(\d+)/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // n counts the redirects taken and left those to come, so their sum stays the same along a
    // chain: /hop/0/10 ends at /hop/10/0 with 200.
    const int n = std::stoi(req.matches[1]), left = std::stoi(req.matches[2]);
    if (left == 0) {
      res.set_content("landed", "text/plain");
    } else {
      res.set_redirect(plain.url("/hop/" + std::to_string(n + 1) + "/" + std::to_string(left - 1)));
    }
  });
  plain.start();
  zv::test::TlsServer tls(pki());
  tls.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  tls.start();

  const auto rows = probe({{"moved", plain.url("/moved")},
                           {"399", plain.url("/status/399")},
                           {"400", plain.url("/status/400")},
                           {"503", plain.url("/status/503")},
                           {"ten", plain.url("/hop/0/10")},
                           {"eleven", plain.url("/hop/0/11")},
                           {"tls", tls.base_url() + "/health"}});
  ASSERT_EQ(rows.size(), 7u);
  struct Expect {
    bool ok;
    std::optional<std::uint16_t> status;
  };
  // In the order of the targets above. Good ends at 399 and bad begins at 400, and "moved" counts
  // as 200 because the status is that of the page the redirect leads to, not the 301.
  const std::vector<Expect> expected = {{true, 200},  {true, 399}, {false, 400},
                                        {false, 503}, {true, 200}, {false, std::nullopt},
                                        {true, 200}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ok, expected[i].ok) << rows[i].label;
    EXPECT_EQ(rows[i].status_code, expected[i].status) << rows[i].label;
    EXPECT_TRUE(rows[i].latency_ms.has_value()) << rows[i].label;
    // An answer of 400 or 503 makes ok false but is no error: the text is for probes that got no
    // final answer.
    if (expected[i].status) {
      EXPECT_EQ(rows[i].error, std::nullopt) << rows[i].label;
    }
  }
  // Ten redirects are followed and the eleventh is not. From /hop/0/11 the tenth leads to
  // /hop/10/1, whose own redirect goes too far, so that address is the one named.
  EXPECT_EQ(rows[5].error, "error following redirect for url (" + plain.url("/hop/10/1") + ")");
}

TEST(HealthChecks, FailuresHaveTheirTextsAndALatency) {
  const zv::test::RefusingPort gone;
  const int refused_port = gone.port();
  zv::test::ConnectionProbe silent;
  Hangup hangup;
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const auto rows = probe({{"refused", "http://127.0.0.1:" + std::to_string(refused_port) + "/"},
                           {"silent", silent_url},
                           {"hangup", "http://127.0.0.1:" + std::to_string(hangup.port()) + "/"},
                           {"no scheme", "no-scheme"},
                           {"ftp", "ftp://127.0.0.1/"}});
  ASSERT_EQ(rows.size(), 5u);
  // In target order. Text without a scheme can't be read as an absolute URL, so its error names
  // none; the ftp address can, and is quoted in the error.
  const std::vector<std::string> errors = {"connect failed", "timeout", "request failed",
                                           "builder error",
                                           "builder error for url (ftp://127.0.0.1/)"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(rows[i].ok) << rows[i].label;
    EXPECT_EQ(rows[i].status_code, std::nullopt) << rows[i].label;
    EXPECT_EQ(rows[i].error, errors[i]) << rows[i].label;
    EXPECT_TRUE(rows[i].latency_ms.has_value()) << rows[i].label;
  }
  EXPECT_GE(*rows[1].latency_ms, 1000u);  // waited for the limit (a connect limit at least)
}

TEST(HealthChecks, SilentTargetsWaitTogether) {
  std::vector<std::unique_ptr<zv::test::ConnectionProbe>> listeners;
  std::vector<support::HealthTarget> targets;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(std::make_unique<zv::test::ConnectionProbe>());
    targets.push_back(
        {"silent", "http://127.0.0.1:" + std::to_string(listeners.back()->port()) + "/"});
  }
  auto client = test_client();
  ASSERT_TRUE(client->client().has_value());  // built before the clock starts
  const auto start = std::chrono::steady_clock::now();
  const auto rows = probe(targets, client);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.error, "timeout");
    EXPECT_GE(*row.latency_ms, static_cast<std::uint64_t>(kTotal.count()));
  }
  // One after another they would take at least four limits.
  EXPECT_LT(elapsed, 4 * kTotal);
  // One connection for each listener shows that a timeout is not followed by a second try.
  for (auto& l : listeners) EXPECT_EQ(l->connections(), 1);
}

TEST(HealthChecks, TheBodyIsNeverRead) {
  PlainServer plain;
  // 52428800 bytes, more than the socket buffers take in, so once the client stops reading the
  // server's writes stall or fail.
  constexpr std::size_t kBody = 50u << 20;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> provider_done{false};
  plain.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        kBody, "application/octet-stream",
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // At most 64 KiB a call, less at the end of the body. A failed write returns false,
          // which ends the response; sent counts just the chunks that write accepted.
          const std::string chunk(std::min<std::size_t>(length, 64 * 1024), 'x');
          if (!sink.write(chunk.data(), chunk.size())) return false;
          sent = offset + chunk.size();
          return true;
        },
        [&](bool) { provider_done = true; });
  });
  plain.start();
  const auto rows = probe({{"big", plain.url("/big")}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ok);
  EXPECT_EQ(rows[0].status_code, 200);
  // The server may notice the closed connection after the probe has returned, so the end of the
  // response is polled for, about ten seconds before giving up.
  for (int i = 0; i < 1000 && !provider_done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(provider_done) << "the server kept sending";
  EXPECT_LT(sent.load(), kBody / 4);  // the socket buffers' worth, not the body
}

TEST(HealthChecks, CommandAnswersRowsAsJson) {
  PlainServer plain;
  plain.server().Get("/ready",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  plain.start();
  CorePeer core({.health = test_client()});
  nlohmann::json targets = nlohmann::json::array();
  targets.push_back(nlohmann::json::array({"VPN Auth oauth2", plain.url("/ready")}));
  targets.push_back(nlohmann::json::array({"bad", "no-scheme"}));
  const auto reply = core.backend->call("run_health_checks", {{"targets", targets}});
  ASSERT_TRUE(reply.ok) << reply.data;
  auto rows = nlohmann::ordered_json::parse(reply.data);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0]["latencyMs"].is_number_unsigned());
  ASSERT_TRUE(rows[1]["latencyMs"].is_number_unsigned());
  // Latencies differ from run to run. After the type check above they are set to 1 and 2, so that
  // the whole reply, key order included, can be compared as text.
  rows[0]["latencyMs"] = 1;
  rows[1]["latencyMs"] = 2;
  EXPECT_EQ(rows.dump(),
            R"([{"label":"VPN Auth oauth2","url":")" + plain.url("/ready") +
                R"(","ok":false,"statusCode":404,"latencyMs":1,"error":null},)"
                R"({"label":"bad","url":"no-scheme","ok":false,"statusCode":null,"latencyMs":2,)"
                R"("error":"builder error"}])");
}

TEST(HealthChecks, WithoutAClientEveryRowSaysSoAndNothingIsSent) {
  // An unreadable CA makes building the client fail.
  auto broken = std::make_shared<support::HealthClient>(
      support::HealthClientOptions{.extra_ca_pem = "not a certificate"});
  zv::test::ConnectionProbe listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/health";

  CorePeer core({.health = broken});
  nlohmann::json targets = nlohmann::json::array();
  targets.push_back(nlohmann::json::array({"Keycloak SSO", url}));
  targets.push_back(nlohmann::json::array({"bad", "no-scheme"}));
  // Unlike a probe that failed, these rows have a null latency, and the second target gets the
  // client's error instead of its own builder error.
  const std::string expected =
      R"([{"label":"Keycloak SSO","url":")" + url +
      R"(","ok":false,"statusCode":null,"latencyMs":null,"error":"client init failed"},)"
      R"({"label":"bad","url":"no-scheme","ok":false,"statusCode":null,"latencyMs":null,)"
      R"("error":"client init failed"}])";
  for (int call = 0; call < 2; ++call) {
    const auto reply = core.backend->call("run_health_checks", {{"targets", targets}});
    EXPECT_EQ(reply, (zv::shell::CallReply{true, expected})) << "call " << call;
  }
  // The failure is kept: the client is never built again.
  EXPECT_FALSE(broken->client().has_value());
  EXPECT_EQ(listener.connections(), 0);
  // Without any client the rows are the same.
  EXPECT_EQ(zv::async::block_on(support::run_health_checks(nullptr, {{"bad", "no-scheme"}})),
            (std::vector<HealthCheck>{
                {"bad", "no-scheme", false, std::nullopt, std::nullopt, "client init failed"}}));
}

}  // namespace
