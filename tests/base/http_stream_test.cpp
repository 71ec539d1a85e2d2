/*
 * Checks that a request with an on_body callback receives its body in pieces, in order and only
 * from the final response, and that the callback can stop the transfer. Each test registers its
 * routes on a TLS server, starts it and sends requests with a client that trusts the server's own
 * CA. The callback's captured variables record what arrived and under which status, and the
 * assertions compare them with the reply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http.hpp"
#include "tests/common/tls_server.hpp"

namespace {

using zv::http::Client;
using zv::http::Request;
using zv::http::Response;

class HttpStream : public ::testing::Test {
 protected:
  // The order of these two members matters: the server is built from the certificates, so they
  // must be constructed first and destroyed last.
  zv::test::TestPki pki;
  zv::test::TlsServer tls{pki};

  // The time-outs only end a test whose peer stopped answering.
  Client client() {
    auto built = Client::build({.connect_timeout = std::chrono::seconds(10),
                                .total_timeout = std::chrono::seconds(60),
                                .https_only = true,
                                .extra_ca_pem = pki.ca_pem()});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }
};

// Four pieces written one after another, without a Content-Length.
void serve_chunked(httplib::Response& res, int status) {
  res.status = status;
  res.set_chunked_content_provider("application/octet-stream",
                                   [](std::size_t offset, httplib::DataSink& sink) {
                                     // The offset counts the bytes written so far, so it also
                                     // selects the letter: 0 gives 'a', 70000 gives 'b', 210000
                                     // gives 'd', and at 280000 the body is finished.
                                     if (offset >= 4 * 70000) {
                                       sink.done();
                                       return true;
                                     }
                                     const char c = static_cast<char>('a' + offset / 70000);
                                     std::string piece(70000, c);
                                     return sink.write(piece.data(), piece.size());
                                   });
}

TEST_F(HttpStream, HandsOverTheBodyAsItArrives) {
  tls.server().Get(
      "/file", [](const httplib::Request&, httplib::Response& res) { serve_chunked(res, 200); });
  tls.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  tls.server().Get(
      "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  tls.start();
  Client http = client();

  // The second path reaches the same body through a redirect, so both must give identical results.
  for (const char* path : {"/file", "/moved"}) {
    std::string got;
    std::vector<std::uint16_t> statuses;
    Request req = Request::get(tls.base_url() + path);
    req.on_body = [&](const Response& head, std::string_view piece) {
      statuses.push_back(head.status);
      got.append(piece);
      return true;
    };
    auto reply = http.send(req);
    ASSERT_TRUE(reply.ok()) << reply.failure().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.empty()) << path;  // nothing kept twice
    // Compares the joined text and not the number of pieces, because the transport may cut the
    // body at other places than the server's writes.
    EXPECT_EQ(got, std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c') +
                       std::string(70000, 'd'))
        << path;
    // Without this check the loop below would pass even if the callback had never run.
    ASSERT_FALSE(statuses.empty());
    for (auto s : statuses) EXPECT_EQ(s, 200) << path;  // never the redirect's status
  }

  // The status of an error answer is known to the first piece.
  std::vector<std::uint16_t> statuses;
  Request missing = Request::get(tls.base_url() + "/missing");
  missing.on_body = [&](const Response& head, std::string_view) {
    statuses.push_back(head.status);
    return true;
  };
  // A 404 is still a successful exchange: ok() reports whether an answer came, and the status is
  // left for the caller to judge.
  auto reply = http.send(missing);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 404);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), 404);
}

TEST_F(HttpStream, ReceiverCanAbort) {
  tls.server().Get(
      "/file", [](const httplib::Request&, httplib::Response& res) { serve_chunked(res, 200); });
  tls.start();
  std::size_t pieces = 0;
  Request req = Request::get(tls.base_url() + "/file");
  // The first call returns true and the second false, which aborts the transfer. The final count
  // of exactly 2 shows that no piece is delivered after the refusal. The body has to arrive in at
  // least two pieces for this, which its 280000 bytes are meant to ensure.
  req.on_body = [&](const Response&, std::string_view) { return ++pieces < 2; };
  auto reply = client().send(req);
  ASSERT_FALSE(reply.ok());
  // An abort by the receiver is reported as a failure, so a body that was cut short cannot be
  // taken for a complete one.
  EXPECT_EQ(reply.failure().code, zv::http::ErrorKind::Other);
  EXPECT_EQ(pieces, 2u);
}

}  // namespace
