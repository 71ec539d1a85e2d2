// The program's one HTTP client (libcurl): every remote request goes through
// it. Blocking; asynchronous callers run send() on the blocking pool.
//
//   auto client = zv::http::Client::build({.connect_timeout = 5s,
//                                          .total_timeout = 15s,
//                                          .https_only = true});
//   auto reply = client->send(zv::http::Request::post(url).form({{"a", "1"}}));
//   if (!reply) log(reply.error());    // code: Timeout / Connect / Other
//   else if (!reply->is_success()) log(zv::http::status_text(reply->status));
//
// The client sends no header of its own (no User-Agent, no Accept); the
// callers set what they need. Proxies come from the environment as libcurl
// reads it; server certificates must chain to the system's roots or to the
// extra CA given in the options (tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace zv::http {

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the start of the connection until the response body is read.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Requests and redirects to any other scheme fail before connecting.
  bool https_only = false;
  // Tests only: PEM certificates trusted in addition to the system's roots.
  std::string extra_ca_pem;
  // A transfer that receives nothing (no header line, no body byte) for this
  // long fails as a time-out, however long it may take in all. Checked about
  // once a second.
  std::optional<std::chrono::milliseconds> stall_timeout;
};

struct Header {
  std::string name;
  std::string value;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::optional<std::string> body;
  // When set, the response body is handed over piece by piece as it arrives
  // instead of being kept in Response::body. `head` carries the status and
  // headers of the response the piece belongs to. Returning false aborts the
  // transfer, which then ends in an error of code Other.
  std::function<bool(const Response& head, std::string_view piece)> on_body;
  // Ends the transfer once the head of the final response (after redirects
  // and interim responses) has arrived: that counts as the response, and no
  // byte of its body is read.
  bool head_only = false;
  // The most body bytes taken from the response, counted as they arrive (and
  // checked against Content-Length before the first): one byte more fails
  // the transfer with "response too large: more than N bytes" (cause
  // TooLarge). None: no limit beyond the client's time-outs.
  std::optional<std::size_t> max_body;

  static Request get(std::string url);
  static Request post(std::string url);
  Request& header(std::string name, std::string value);
  // application/x-www-form-urlencoded body of the pairs, in order.
  Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
  // A body with its Content-Type.
  Request& content(std::string body, std::string content_type);
  Request& limit(std::size_t max_body_bytes);
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // as received, of the final response
  std::string body;             // raw bytes, read in full

  bool is_success() const { return status >= 200 && status < 300; }
  // First header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length as a byte count: one to 19 digits and nothing else.
  std::optional<std::uint64_t> content_length() const;
  // The body as UTF-8 text, decoded by its byte-order mark, else the
  // Content-Type charset, else as UTF-8; undecodable bytes become U+FFFD.
  std::string text() const;
};

// Of the codes, a transfer fails with Timeout, Connect or Other.
using ErrorKind = zv::Code;

// Finer reasons: Timeout and Connect match their codes, the rest are of code
// Other.
enum class ErrorCause {
  Timeout,
  Connect,
  Exchange,          // sending the request or receiving the response on an open connection
  UnusableAddress,   // the address does not parse, or its scheme is not allowed
  TooManyRedirects,  // more than ten
  TooLarge,          // the body went over the request's max_body
  Other,
};

struct Error : zv::Error {
  ErrorCause cause = ErrorCause::Other;
  // The address the error concerns, once it parsed: the last one requested.
  std::optional<std::string> url;
  // The status line of the final response (not a 1xx one, nor a redirect
  // being followed) had arrived when the transfer failed: the failure broke
  // off the response, it did not prevent it.
  bool status_received = false;

  Error() = default;
  Error(ErrorKind code, std::string message, ErrorCause cause = ErrorCause::Other,
        std::optional<std::string> url = std::nullopt, bool status_received = false)
      : zv::Error(std::move(message), code),
        cause(cause),
        url(std::move(url)),
        status_received(status_received) {}
  // A failure from outside the transfer (a job that did not return): its
  // text and code, cause Other.
  explicit Error(zv::Error plain) : zv::Error(std::move(plain)) {}

  bool is_timeout() const { return code == ErrorKind::Timeout; }
  bool is_connect() const { return code == ErrorKind::Connect; }
};

// A response (of any status) or a transport error.
using Outcome = Result<Response, Error>;

class Client {
 public:
  // Copies share one connection pool and the settings.
  static Result<Client> build(ClientOptions options);
  // A client that refuses every request without connecting. `on_first_refusal`
  // runs once, with the first refused request: a client made before the log
  // has its sinks can say why it refuses where someone will read it.
  static Client unavailable(std::string reason, std::function<void()> on_first_refusal = {});

  Outcome send(const Request& request) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// "Bad Request" for 400; empty for a code without a standard phrase.
std::string_view reason_phrase(std::uint16_t status);
// "400 Bad Request"; "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// The decoding rule of Response::text, for a body and its Content-Type value.
std::string decode_text(std::string_view body, std::string_view content_type);

// application/x-www-form-urlencoded serialisation of name/value pairs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zv::http
