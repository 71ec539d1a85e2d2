// The local connection to the privileged VPN service. On Linux it is a Unix
// stream socket; the service must run as the expected user before anything
// is sent to it, since the client hands it keys and profiles.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "base/text.hpp"

namespace zv::platform {

using PipeStream = boost::asio::local::stream_protocol::socket;

// One open connection, split into halves that two tasks use independently;
// the connection closes once both halves are gone.
struct ServicePipe {
  PipeStream read;
  PipeStream write;
};

struct ServicePipeTarget {
  std::string path = default_service_pipe_path();
  // The user the service must run as (root in production; tests pass their own).
  std::uint32_t expected_uid = default_expected_uid();

  // Production: the build setting's path, and root. A build for the demo
  // deployment: the socket in the demo's private run-time folder, served by
  // the demo stack as this very user.
  static std::string default_service_pipe_path();
  static std::uint32_t default_expected_uid();
};

// One attempt, no waiting for a busy service. The error is the system's text
// in the form "No such file or directory (os error 2)", or the failed peer
// check; the caller puts its own prefix in front.
Result<ServicePipe> open_service_pipe(const boost::asio::any_io_executor& ex,
                                      const ServicePipeTarget& target);

// "{system message} (os error N)".
using zv::text::os_error_text;
// The same for an I/O error code of the system category; other categories
// give their own message.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace zv::platform
