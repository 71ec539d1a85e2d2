// Who is at the other end of a TCP connection on this host. A loopback
// server that only its own user's programs may use (the browser of a
// sign-in) tells other local users' connections apart by the owner of the
// peer's socket; on Linux that owner is in the kernel's socket table, found
// there by the connection's two addresses (sock_diag), or, where the kernel
// refuses that socket (a sandbox, a kernel without it), in its text tables
// /proc/net/tcp and tcp6, which give each socket's uid too.
//
//   auto owner = zv::platform::local_peer_uid(fd);
//   if (owner && *owner != ::geteuid()) ::close(fd);  // another user's
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zv::platform {

// Where the owner is looked up; tests take one source away to show the other.
struct OwnerLookup {
  // Opens the NETLINK_SOCK_DIAG socket: a descriptor, or -1 with errno set.
  int (*open_sock_diag)() = nullptr;  // null: socket(2)
  // The folder holding the text tables "tcp" and "tcp6".
  std::filesystem::path proc_net = "/proc/net";
};

// The user owning the socket at the other end of the connected TCP socket
// `fd`, both ends on this host (IPv4 or IPv6). None when neither table holds
// such a socket (the peer has gone, or is on another host) or neither can be
// read.
std::optional<std::uint32_t> local_peer_uid(int fd, const OwnerLookup& lookup = {});

}  // namespace zv::platform
