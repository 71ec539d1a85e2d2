// The loopback redirect listener of a browser sign-in: an HTTP endpoint on
// 127.0.0.1 with a port the system chose, serving on a thread of its own. It
// checks each redirect against the attempt's `state`, answers the browser
// with a small German page and hands exactly one outcome (the authorization
// code or an error) to its owner through a one-shot channel; a second
// one-shot channel cancels it. It shares nothing else with the program.
//
//   auto listener = start_loopback_listener(state);    // binds, starts the thread
//   if (!listener) return listener.error();            // "loopback bind failed: …"
//   auth.login_cancel = std::move(listener->cancel_sender);
//   auto outcome = co_await listener->result_receiver.recv();
//
// Rules of a request (any path, any method): the query of the request target
// is read as form pairs, the last value of a name counts. A provider error
// ends the sign-in only with the matching `state` (a local process that finds
// the port must not end it with its own text); a wrong `state` or a missing
// code gets an error page and the listener keeps listening. The state is
// compared in constant time. A HEAD request is judged the same way and gets
// the head of that answer without its body. At every ending the listening
// socket is closed before the outcome is handed over, so the port is free
// once the owner sees it.
//
// Log lines (target zarn_vorlix_lib::pkce, warnings):
//   "[pkce] loopback state mismatch — ignoring request, continuing to listen"
//   "[pkce] loopback got valid state but no code — ignoring, continuing to listen"
//   "[pkce] loopback recv_timeout error: {} — continuing"
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "platform/socket_owner.hpp"

namespace vorlix::auth {

struct LoopbackError {
  enum class Kind { Provider, Cancelled };
  Kind kind = Kind::Cancelled;
  std::string text;  // Provider: "{error}: {error_description}"

  // "auth error from provider: {}" / "listener cancelled"
  std::string display() const;
  bool operator==(const LoopbackError&) const = default;
};

// The authorization code, or the error that ended the listener.
using LoopbackOutcome = std::variant<std::string, LoopbackError>;

struct LoopbackListener {
  zv::async::OneShotSender<std::monostate> cancel_sender;
  zv::async::OneShotReceiver<LoopbackOutcome> result_receiver;
  std::uint16_t port = 0;
};

// Errors: "loopback bind failed: {}", "cannot read port: {}",
// "loopback server setup failed: {}", "loopback listener thread failed: {}";
// none of them leaves a socket bound.
struct LoopbackLimits;
zv::Result<LoopbackListener> start_loopback_listener(std::string expected_state,
                                                     const LoopbackLimits& limits);
zv::Result<LoopbackListener> start_loopback_listener(std::string expected_state);

// & < > " ' as entities.
using zv::text::html_escape;
// The 400 page: four lines, no final line feed, title and message escaped.
std::string callback_error_page(std::string_view title, std::string_view message);
// The 200 page.
std::string_view callback_success_page();

// Equal length and equal bytes; the time taken does not depend on where
// the bytes differ.
bool state_matches(std::string_view received, std::string_view expected);

// What the listener reads of a connection: one request head, whose request
// line names the target; no body is read or kept. A head longer than
// the limit gets "431 Request Header Fields Too Large", one that does
// not parse "400 Bad Request", one that has not arrived within the head time
// no answer; each connection is closed after its answer. At most so many
// connections are served at a time, others are closed at once. A connection
// whose peer socket belongs to another local user is closed at once and
// takes no place (the browser runs as our user); the owner is learnt from
// the kernel's socket table, or its text tables where the kernel refuses
// the table's socket.
struct LoopbackLimits {
  std::size_t max_head = 8 * 1024;
  std::chrono::milliseconds head_timeout{2000};
  std::size_t max_connections = 16;
  zv::platform::OwnerLookup owner_lookup;
};
// After the answer, what the peer still sends (a body, say) is read and
// dropped for at most this long and this much, so that the answer is not
// lost to the reset that closing on unread bytes would send.
inline constexpr std::chrono::milliseconds kDrainTime{1000};
inline constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;

struct RequestHead {
  std::string method;
  std::string target;  // as sent in the request line
};
// The length of the head up to and including its empty line (CRLF CRLF, or
// bare line feeds), or none while it is incomplete.
std::optional<std::size_t> request_head_end(std::string_view bytes);
// The request line of a complete head: a method token, one space, a target
// of visible characters, one space, "HTTP/1.0" or "HTTP/1.1"; every further
// line a header line (a name token, a colon). None for anything else.
std::optional<RequestHead> parse_request_head(std::string_view head);

}  // namespace vorlix::auth
