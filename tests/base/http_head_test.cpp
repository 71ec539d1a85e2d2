/*
 * Runs the HTTP client against a local plain-HTTP server to check when a head-only request ends
 * and how failures are reported. The fixture binds a port on construction; a test then registers
 * its routes and calls start(), which serves them on a second thread. One handler holds its
 * response body back until the fixture is destroyed, so the mutex, condition variable and flag are
 * shared between that handler and the destructor.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http.hpp"
#include "tests/common/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using zv::http::Client;
using zv::http::ErrorCause;
using zv::http::ErrorKind;
using zv::http::Request;

class HttpHeadTest : public ::testing::Test {
 protected:
  // Binding comes before listening so that url() already knows the port while routes are being set
  // up.
  HttpHeadTest() { port = server.bind_to_any_port("127.0.0.1"); }
  // The flag is set and signalled before the server is stopped and joined. Otherwise a handler
  // still waiting for it would hold up the shutdown until its own 10 s wait ran out.
  ~HttpHeadTest() override {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    server.stop();
    if (thread.joinable()) thread.join();
  }
  void start() {
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waits in 1 ms steps, up to 5000 of them, for the server to run, so that requests do not race
    // its start.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  Client client() {
    auto built = Client::build({.connect_timeout = 3s, .total_timeout = 5s});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
};

TEST_F(HttpHeadTest, HeadOnlyEndsAtTheFinalHeadEvenWhenTheBodyNeverComes) {
  server.Get("/stalled", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(m);
      // The 10 s wait is longer than the client's 5 s total time-out, so a client that waited for
      // the body would fail instead of passing late.
      cv.wait_for(lock, 10s, [&] { return release; });  // the body waits for the test
      sink.done();
      return true;
    });
  });
  server.Get("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(url("/stalled"), 302);
  });
  start();

  auto request = Request::get(url("/start"));
  request.head_only = true;
  auto reply = client().send(request);
  ASSERT_TRUE(reply.ok()) << reply.failure().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("X-Final"), "yes");
  EXPECT_EQ(reply->body, "");
}

TEST_F(HttpHeadTest, ErrorCausesAndTheirAddresses) {
  // Each hop redirects to the next number. Starting at /loop/0, ten redirects are followed and the
  // one sent by /loop/10 is refused, which is why the reported address is /loop/10.
  server.Get(R"(/loop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(url("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1)));
  });
  start();
  const zv::test::RefusingPort gone;
  const int closed_port = gone.port();
  zv::test::ConnectionProbe silent;
  struct Case {
    std::string url;
    ErrorKind kind;
    ErrorCause cause;
    std::optional<std::string> error_url;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  // The last column is the address the failure must carry: none where the text has no scheme,
  // otherwise the address at which the request stopped, which after redirects is not the one asked
  // for.
  const std::vector<Case> cases = {
      {"no-scheme", ErrorKind::Other, ErrorCause::UnusableAddress, std::nullopt},
      {"ftp://127.0.0.1/", ErrorKind::Other, ErrorCause::UnusableAddress, "ftp://127.0.0.1/"},
      {url("/loop/0"), ErrorKind::Other, ErrorCause::TooManyRedirects, url("/loop/10")},
      {refused, ErrorKind::Connect, ErrorCause::Connect, refused},
  };
  Client c = client();
  for (const auto& tc : cases) {
    for (bool head_only : {false, true}) {
      auto request = Request::get(tc.url);
      request.head_only = head_only;
      auto reply = c.send(request);
      ASSERT_FALSE(reply.ok()) << tc.url;
      EXPECT_EQ(reply.failure().code, tc.kind) << tc.url << " " << reply.failure().message;
      EXPECT_EQ(reply.failure().cause, tc.cause) << tc.url << " " << reply.failure().message;
      EXPECT_EQ(reply.failure().url, tc.error_url) << tc.url;
    }
  }
  // The total limit is far below the connect limit, so it is the 300 ms that must end this
  // request.
  auto quick = Client::build({.connect_timeout = 3s, .total_timeout = 300ms});
  ASSERT_TRUE(quick.ok());
  auto timed_out = quick->send(Request::get("http://127.0.0.1:" + std::to_string(silent.port())));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.failure().cause, ErrorCause::Timeout);
  EXPECT_TRUE(timed_out.failure().is_timeout());
}

}  // namespace
