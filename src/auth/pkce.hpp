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
// compared in constant time. At every ending the listening socket is closed
// before the outcome is handed over, so the port is free once the owner
// sees it.
//
// Log lines (target zarn_vorlix_lib::pkce, warnings):
//   "[pkce] loopback state mismatch — ignoring request, continuing to listen"
//   "[pkce] loopback got valid state but no code — ignoring, continuing to listen"
//   "[pkce] loopback recv_timeout error: {} — continuing"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vorlix {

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
zv::Result<LoopbackListener> start_loopback_listener(std::string expected_state);

// & < > " ' as entities.
std::string html_escape(std::string_view text);
// The 400 page: four lines, no final line feed, title and message escaped.
std::string callback_error_page(std::string_view title, std::string_view message);
// The 200 page.
std::string_view callback_success_page();

// Equal length and equal bytes; the time taken does not depend on where
// the bytes differ.
bool state_matches(std::string_view received, std::string_view expected);

}  // namespace vorlix
