/*
 * Connects to the service's Unix socket and hands it out as a pair of streams, once the uid at the
 * other end matches the expected one. Both streams stand for the same connection, each with its
 * own descriptor. The default path and uid depend on the same demo check, so they change together.
 */
#include "platform/service_pipe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/demo_runtime.hpp"
#include "platform/linux/fd.hpp"

#ifndef ZV_SERVICE_SOCKET
#define ZV_SERVICE_SOCKET "/run/zarn-vpn/zarn-vpn.sock"
#endif

namespace zv::platform {

std::string ServicePipeTarget::default_service_pipe_path() {
  if (zv::demo::is_demo_build()) {
    return (zv::demo::expected_folder() / zv::demo::kServiceSocket).string();
  }
  return ZV_SERVICE_SOCKET;
}

// A demo build expects a service run by the current user, any other build one run by root.
std::uint32_t ServicePipeTarget::default_expected_uid() {
  return zv::demo::is_demo_build() ? static_cast<std::uint32_t>(::getuid()) : 0;
}

std::string io_error_text(const boost::system::error_code& ec) {
  // Only this category's values are errno numbers; others count in their own way.
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

Result<ServicePipe> open_service_pipe(const boost::asio::any_io_executor& ex,
                                      const ServicePipeTarget& target) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test is >= so that one zero byte of the cleared address remains as terminator: with
  // Linux's 108-byte sun_path, 107 characters is the longest path.
  if (target.path.size() >= sizeof addr.sun_path) return err(os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, target.path.data(), target.path.size());

  // Non-blocking, so a service whose backlog is full fails at once instead
  // of making the caller wait for a free slot.
  Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return err(os_error_text(errno));
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return err(os_error_text(errno));
  }

  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return err(os_error_text(errno));
  }
  if (cred.uid != target.expected_uid) {
    return err(
        fmt::format("the service runs as uid {}, expected uid {}", cred.uid, target.expected_uid));
  }

  // The duplicate shares the open socket, including its non-blocking mode.
  Fd second{::fcntl(sock.fd, F_DUPFD_CLOEXEC, 0)};
  if (second.fd < 0) return err(os_error_text(errno));

  ServicePipe pipe{PipeStream(ex), PipeStream(ex)};
  boost::system::error_code ec;
  pipe.read.assign(boost::asio::local::stream_protocol(), sock.fd, ec);
  if (ec) return err(io_error_text(ec));
  // Ownership is given up only after assign succeeds; earlier an error return would leak the
  // descriptor, and never doing it would close it twice.
  sock.release();
  pipe.write.assign(boost::asio::local::stream_protocol(), second.fd, ec);
  if (ec) return err(io_error_text(ec));
  second.release();
  return pipe;
}

}  // namespace zv::platform
