// Who is at the other end of a TCP connection on this host. A loopback
// server that only its own user's programs may use (the browser of a
// sign-in) tells other local users' connections apart by the owner of the
// peer's socket; on Linux that owner is in the kernel's socket table, found
// there by the connection's two addresses (sock_diag).
//
//   auto owner = zv::platform::local_peer_uid(fd);
//   if (owner && *owner != ::geteuid()) ::close(fd);  // another user's
#pragma once

#include <cstdint>
#include <optional>

namespace zv::platform {

// The user owning the socket at the other end of the connected TCP socket
// `fd`, both ends on this host (IPv4 or IPv6). None when the table holds no
// such socket (the peer has gone, or is on another host) or cannot be read.
std::optional<std::uint32_t> local_peer_uid(int fd);

}  // namespace zv::platform
