/*
 * Exercises the HTTP client against real sockets on the local machine: a TLS server started in the
 * process, a plain listener that counts connections, and ports where nobody answers. A test
 * registers its handlers, then starts the server, and only then sends, since the base address is
 * read after the start. Handlers hand what they saw back through locals captured by reference.
 * Requests come back as a result that holds either a response of whatever status or a failure with
 * kind, cause and message, and the checks pin both down to the exact text. The last two tests need
 * no network and check status lines and text decoding.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/common/peak_memory.hpp"
#include "tests/common/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using zv::http::Client;
using zv::http::ClientOptions;
using zv::http::ErrorKind;
using zv::http::Request;

class HttpTest : public ::testing::Test {
 protected:
  // Declared before `tls`, which is constructed from it; members are built in this order and
  // destroyed in reverse.
  zv::test::TestPki pki;
  zv::test::TlsServer tls{pki};

  // Builds a client that trusts the fixture's own CA, so its handshakes with `tls` succeed. The
  // defaults suit the ordinary case; tests pass `false` to allow plain http, or a short total to
  // provoke a time-out.
  Client client(bool https_only = true, std::chrono::milliseconds total = 15s) {
    auto built = Client::build({.connect_timeout = 5s,
                                .total_timeout = total,
                                .https_only = https_only,
                                .extra_ca_pem = pki.ca_pem()});
    EXPECT_TRUE(built.ok());
    // Moves the client out of the result, which is not used again.
    return std::move(built).value();
  }
};

TEST_F(HttpTest, SendsOnlyTheCallersHeadersAndFormBodies) {
  // Filled in by the handler and read only after send() has returned, when the request has been
  // handled.
  httplib::Headers seen;
  std::string seen_body;
  tls.server().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seen_body = req.body;
    // An error status on purpose: the checks below want it delivered as a normal reply, with body
    // and headers readable.
    res.status = 400;
    res.set_content("{\"error\":\"invalid_grant\"}", "application/json");
  });
  tls.start();

  auto reply = client().send(Request::post(tls.base_url() + "/token")
                                 .header("X-Probe", "1")
                                 .form({{"grant_type", "refresh_token"},
                                        {"redirect_uri", "http://127.0.0.1:5/callback"},
                                        {"v", "a b~*"}}));
  ASSERT_TRUE(reply.ok()) << reply.failure().message;
  EXPECT_EQ(reply->status, 400);  // a status is an answer, not a transport error
  EXPECT_FALSE(reply->is_success());
  EXPECT_EQ(reply->text(), "{\"error\":\"invalid_grant\"}");
  EXPECT_EQ(reply->header("content-type"), "application/json");
  // Pairs keep the caller's order. Form encoding turns the space into `+`, `~` into `%7E`, `:`
  // into `%3A` and `/` into `%2F`, and leaves `*` alone, so `a b~*` becomes `a+b%7E*`.
  EXPECT_EQ(seen_body,
            "grant_type=refresh_token&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
            "&v=a+b%7E*");
  // httplib keeps headers in a map that ignores case, so a count of 0 rules out every spelling.
  // The client must not add these on its own.
  EXPECT_EQ(seen.count("User-Agent"), 0u);
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.find("X-Probe")->second, "1");
  EXPECT_EQ(seen.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

TEST_F(HttpTest, HttpsOnlyNeverReachesAPlainAddress) {
  // Counts connections, so the test can tell a request refused before dialling from one that
  // dialled and then failed.
  zv::test::ConnectionProbe probe;
  const std::string plain = "http://127.0.0.1:" + std::to_string(probe.port()) + "/certs";
  tls.server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain);
  });
  // A relative target, so it stays on the https origin.
  tls.server().Get("/to-tls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final");
  });
  tls.server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  tls.start();
  Client https = client();

  // Two ways to a plain address: asked for directly, and through a redirect from an https server
  // that was itself allowed.
  for (const std::string& url : {plain, tls.base_url() + "/to-plain"}) {
    auto reply = https.send(Request::get(url));
    ASSERT_FALSE(reply.ok()) << url;
    EXPECT_EQ(reply.failure().code, ErrorKind::Other) << reply.failure().message;
  }
  EXPECT_EQ(probe.connections(), 0);

  // The counter-check: redirects are followed when they stay on https, so the failure of
  // `/to-plain` comes from the scheme of its target.
  auto followed = https.send(Request::get(tls.base_url() + "/to-tls"));
  ASSERT_TRUE(followed.ok()) << followed.failure().message;
  EXPECT_EQ(followed->text(), "landed");

  // Without the restriction the same plain address is dialled. Nobody
  // answers; the time-out leaves a loaded machine room to connect first.
  (void)client(false, 1s).send(Request::get(plain));
  // Exactly one connection, which also proves that the probe does count and that the 0 above meant
  // something.
  EXPECT_EQ(probe.connections(), 1);
}

TEST_F(HttpTest, ClassifiesTransportErrors) {
  // `m` guards `release`, which the test's thread sets and the handler's thread reads.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Holds its answer back until `release` is set. The predicate is checked before waiting, so a
  // notification sent early is not lost, and the 30 s cap keeps the handler from waiting forever.
  tls.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 30s, [&] { return release; });  // released once the client gave up
    res.set_content("late", "text/plain");
  });
  tls.start();

  // 200 ms in total against a handler that waits up to 30 s, so the time-out is what ends the
  // request.
  auto timed_out = client(true, 200ms).send(Request::get(tls.base_url() + "/slow"));
  {
    // Done before the ASSERT below, which would leave the test at once on failure and keep the
    // handler waiting out its 30 s.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.failure().code, ErrorKind::Timeout) << timed_out.failure().message;

  const zv::test::RefusingPort gone;
  const int closed_port = gone.port();
  auto refused = client().send(Request::get("https://127.0.0.1:" + std::to_string(closed_port)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().code, ErrorKind::Connect);
  // rfind() with position 0 matches only at the start, so this checks the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(refused.failure().message.rfind("connection failed: ", 0), 0u)
      << refused.failure().message;

  // A server whose certificate chains to no trusted root.
  auto system_roots_only = Client::build({.total_timeout = 30s, .https_only = true});
  ASSERT_TRUE(system_roots_only.ok());
  // `release` is already true, so the handler would answer at once if the handshake wrongly went
  // through, and the check on ok() would catch it.
  auto untrusted = system_roots_only->send(Request::get(tls.base_url() + "/slow"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.failure().code, ErrorKind::Connect) << untrusted.failure().message;

  // A client that stands in for a failed build: each send fails with the given reason. The address
  // is one where the server is listening, so the message can only stem from the client.
  auto refused_client = Client::unavailable("no https");
  auto never = refused_client.send(Request::get(tls.base_url()));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.failure().message, "HTTP client unavailable: no https");
}

TEST_F(HttpTest, SaysWhetherTheResponseHeadHadArrived) {
  const zv::test::RefusingPort gone;
  const int closed_port = gone.port();
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port) + "/x";
  tls.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100 bytes, writes 7 and returns false, which makes httplib drop the connection:
    // the client has a complete head and a body cut short.
    res.set_content_provider(100, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("{\"keys\"", 7);
                               return false;
                             });
  });
  tls.server().Get(
      "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(closed); });
  tls.start();
  struct Case {
    std::string url;
    bool status_received;
  };
  const Case cases[] = {
      {tls.base_url() + "/cut", true},    // head, then the body breaks off
      {closed, false},                    // nobody answers
      {tls.base_url() + "/away", false},  // only a redirect's head, to nobody
  };
  for (const auto& c : cases) {
    // A new client for each case, so no connection or state carries over from the one before.
    auto reply = client().send(Request::get(c.url));
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_EQ(reply.failure().status_received, c.status_received)
        << c.url << ": " << reply.failure().message;
  }
}

// A peer that answers with more than the caller takes: the transfer ends as
// soon as the limit is passed, whether the size was announced, sent in
// chunks, or never ends at all.
TEST_F(HttpTest, AResponseOverItsLimitFailsAsItArrives) {
  // 1 MiB, the 1048576 that the failure message names.
  constexpr std::size_t kLimit = 1024 * 1024;
  const std::string big(4 * kLimit, 'x');
  tls.server().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/json");
  });
  tls.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // Never marks the body as done. It ends only when write() fails because the client has hung
    // up. In pieces of 64 KiB, 16 fill the limit exactly and the 17th passes it.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      const std::string piece(64 * 1024, 'y');
      return sink.write(piece.data(), piece.size());
    });
  });
  // The boundary: a body of exactly 1048576 bytes is still accepted.
  tls.server().Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big.substr(0, kLimit), "application/json");
  });
  // The limit has to hold for the response at the end of a redirect too.
  tls.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/announced");
  });
  tls.start();
  struct Case {
    std::string path;
    bool fails;
  };
  const Case cases[] = {
      {"/announced", true}, {"/endless", true}, {"/moved", true}, {"/exact", false}};
  for (const auto& c : cases) {
    // Memory growth is only printed, not checked.
    const long before = zv::test::peak_rss_kib();
    std::size_t held = 0;
    Request request = Request::get(tls.base_url() + c.path).limit(kLimit);
    auto reply = client().send(request);
    if (reply.ok()) held = reply->body.size();
    zv::test::print_peak_growth("GET " + c.path + " with a 1 MiB limit", before);
    if (!c.fails) {
      ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.failure().message;
      EXPECT_EQ(held, kLimit);
      continue;
    }
    ASSERT_FALSE(reply.ok()) << c.path;
    EXPECT_EQ(reply.failure().message, "response too large: more than 1048576 bytes") << c.path;
    EXPECT_EQ(reply.failure().cause, zv::http::ErrorCause::TooLarge);
    EXPECT_EQ(reply.failure().code, ErrorKind::Other);
    // The head arrives before the body can pass the limit, so the failure still reports it.
    EXPECT_TRUE(reply.failure().status_received) << c.path;
  }
  // A body handed over piece by piece counts the same way.
  std::size_t streamed = 0;
  Request request = Request::get(tls.base_url() + "/endless").limit(kLimit);
  // Returns true for every piece, yet the transfer must fail with TooLarge, and the pieces handed
  // over may not add up to more than the limit.
  request.on_body = [&](const zv::http::Response&, std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  auto reply = client().send(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.failure().cause, zv::http::ErrorCause::TooLarge);
  EXPECT_LE(streamed, kLimit);
}

// Each client keeps one store of trusted certificates for all its
// connections: every new handshake (the servers close after each answer)
// trusts the client's own CA, and no client comes to trust another's, in
// whatever order the clients and servers meet.
TEST(Http, EveryNewConnectionTrustsTheClientsCaAndNoOther) {
  zv::test::TestPki pki_a, pki_b;
  zv::test::TlsServer server_a{pki_a}, server_b{pki_b};
  for (auto* server : {&server_a, &server_b}) {
    server->server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
      // Without this a kept connection could serve later requests, and they would prove nothing
      // about trust.
      res.set_header("Connection", "close");
      res.set_content("ok", "text/plain");
    });
    server->start();
  }
  auto build = [](const zv::test::TestPki& pki) {
    auto built = Client::build({.connect_timeout = 5s,
                                .total_timeout = 15s,
                                .https_only = true,
                                .extra_ca_pem = pki.ca_pem()});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  };
  Client trusts_a = build(pki_a), trusts_b = build(pki_b);
  // Has no extra CA, so it must reach neither server.
  auto plain = Client::build({.connect_timeout = 5s, .total_timeout = 15s, .https_only = true});
  ASSERT_TRUE(plain.ok());

  // Points at the clients and servers above, which outlive the loop.
  struct Case {
    const Client* client;
    const zv::test::TlsServer* server;
    bool reached;
  };
  // The order matters. Case 0 has `trusts_b` fail at `server_a`, case 1 lets `trusts_a` in, and
  // case 6 tries `trusts_b` there again: trust leaking from one client to another would turn that
  // into a success.
  const Case cases[] = {
      {&trusts_b, &server_a, false}, {&trusts_a, &server_a, true}, {&trusts_a, &server_b, false},
      {&trusts_a, &server_a, true},  {&trusts_b, &server_b, true}, {&*plain, &server_a, false},
      {&trusts_b, &server_a, false}, {&trusts_b, &server_b, true}, {&*plain, &server_b, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto reply = c.client->send(Request::get(c.server->base_url() + "/health"));
    if (c.reached) {
      ASSERT_TRUE(reply.ok()) << "case " << i << ": " << reply.failure().message;
      EXPECT_EQ(reply->text(), "ok") << "case " << i;
    } else {
      ASSERT_FALSE(reply.ok()) << "case " << i;
      EXPECT_EQ(reply.failure().code, ErrorKind::Connect)
          << "case " << i << ": " << reply.failure().message;
    }
  }
}

TEST(Http, BuildFailsOnAnUnreadableExtraCa) {
  // Bad PEM text is reported when the client is built, before there is any request to fail.
  auto built = Client::build({.https_only = true, .extra_ca_pem = "not a certificate"});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "extra CA holds no PEM certificate");
}

TEST(Http, StatusTexts) {
  // 299 and 599 have no registered name; the number is kept and a fixed placeholder follows it.
  // 413 and 422 use the names of RFC 9110.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {418, "418 I'm a teapot"},
      {103, "103 Early Hints"},
      {203, "203 Non-Authoritative Information"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(zv::http::status_text(code), text);
}

TEST(Http, DecodesTextByBomThenCharset) {
  // Some bodies are split into two literals because a hex escape takes in every hex digit that
  // follows: `\x9F` directly before `e` would be read as one longer escape. Bodies with zero bytes
  // pass their length, as the string would otherwise end at the first zero.
  struct Case {
    std::string body, content_type, text;
  };
  // A byte order mark decides first, then the charset parameter, quoted or not, and UTF-8 applies
  // when there is neither. Malformed UTF-8 is replaced, not refused: the lone `\xFF` gives one
  // U+FFFD, and so does the cut-off pair `\xE2\x82`. An unknown charset name is no error either.
  const Case cases[] = {
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "text/plain", "Grüße"},
      {"Gr\xFC\xDF"
       "e",
       "text/plain; charset=ISO-8859-1", "Grüße"},
      {"Gr\xFC\xDF"
       "e",
       "text/plain; charset=\"windows-1252\"", "Grüße"},
      {"\x80", "text/plain;charset=latin1", "€"},                  // latin1 means windows-1252
      {"\xEF\xBB\xBFok", "text/plain; charset=iso-8859-1", "ok"},  // the mark wins
      {std::string("\xFF\xFEo\0k\0", 6), "text/plain", "ok"},
      {std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
      {std::string("o\0k\0", 4), "text/plain; charset=utf-16le", "ok"},
      {"a\xFF"
       "b\xE2\x82",
       "text/plain", "a\uFFFDb\uFFFD"},
      {"plain", "text/plain; charset=no-such-charset", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::http::decode_text(c.body, c.content_type), c.text) << c.content_type;
  }
}

}  // namespace
