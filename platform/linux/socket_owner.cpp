#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/fd.hpp"

namespace zv::platform {
namespace {

// One end of the connection as the table keys it: family, address bytes
// (4 or 16) and port, both in network order.
struct End {
  int family = AF_UNSPEC;
  unsigned char addr[16] = {};
  std::uint16_t port = 0;
};

std::optional<End> end_of(const sockaddr_storage& ss) {
  End e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(e.addr, &in.sin_addr, 4);
    e.port = in.sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.port = in6.sin6_port;
    // A v4-mapped address: the connection is keyed by its IPv4 addresses,
    // whichever family the peer's socket has.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.addr, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, &in6.sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

int open_sock_diag() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// An address as the text tables print it: each 32-bit word of the address
// in host order as 8 hex digits, a colon, the port as 4 hex digits.
std::string table_address(const unsigned char* addr, std::size_t len, std::uint16_t port) {
  std::string out;
  for (std::size_t at = 0; at < len; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, addr + at, 4);
    out += fmt::format("{:08X}", word);
  }
  return out + fmt::format(":{:04X}", ntohs(port));
}

// The uid of the socket whose own address is `local_text` and whose remote
// address is `remote_text` in one table; a listening or closing socket is
// none of them (its uid says nothing of who connected).
std::optional<std::uint32_t> uid_in_table(const std::filesystem::path& table,
                                          const std::string& local_text,
                                          const std::string& remote_text) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    //  sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local != local_text || remote != remote_text) continue;
    if (state == "0A" || state == "06") continue;  // listening, time-wait
    return uid;
  }
  return std::nullopt;
}

// The same lookup through the text tables.
std::optional<std::uint32_t> uid_from_tables(const std::filesystem::path& proc_net,
                                             const End& local, const End& peer) {
  if (peer.family == AF_INET) {
    const std::string l = table_address(peer.addr, 4, peer.port);
    const std::string r = table_address(local.addr, 4, local.port);
    if (auto uid = uid_in_table(proc_net / "tcp", l, r)) return uid;
    // The peer's socket may be a dual-stack one, listed with v4-mapped
    // addresses.
    unsigned char mapped_peer[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    unsigned char mapped_local[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped_peer + 12, peer.addr, 4);
    std::memcpy(mapped_local + 12, local.addr, 4);
    return uid_in_table(proc_net / "tcp6", table_address(mapped_peer, 16, peer.port),
                        table_address(mapped_local, 16, local.port));
  }
  return uid_in_table(proc_net / "tcp6", table_address(peer.addr, 16, peer.port),
                      table_address(local.addr, 16, local.port));
}

// Through sock_diag: the owner, none when the table holds no such socket,
// or `refused` set when the kernel would not answer at all.
std::optional<std::uint32_t> uid_from_sock_diag(const OwnerLookup& lookup, const End& local,
                                                const End& peer, bool& refused) {
  Fd nl{(lookup.open_sock_diag ? lookup.open_sock_diag : open_sock_diag)()};
  if (nl.fd < 0) {
    refused = true;
    return std::nullopt;
  }

  // The exact lookup (no dump): the socket whose own address is the peer's
  // end and whose remote address is ours.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.head.nlmsg_seq = 1;
  request.req.sdiag_family = static_cast<std::uint8_t>(peer.family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = peer.port;
  request.req.id.idiag_dport = local.port;
  const std::size_t addr_len = peer.family == AF_INET ? 4 : 16;
  std::memcpy(request.req.id.idiag_src, peer.addr, addr_len);
  std::memcpy(request.req.id.idiag_dst, local.addr, addr_len);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(nl.fd, &request, sizeof request, 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof request)) break;
    if (n < 0 && errno == EINTR) continue;
    refused = true;
    return std::nullopt;
  }

  // The kernel answers while handling the request; the wait only guards
  // against one that never does.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    pollfd p{nl.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      refused = true;  // no answer is no knowledge
      return std::nullopt;
    }
    const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != request.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // ENOENT: the table holds no such socket; anything else is a
        // kernel that would not look.
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        refused = h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || e->error != -ENOENT;
        return std::nullopt;
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the connected socket itself (a listener on the peer's port
      // would match the lookup once the peer has gone).
      if (msg->id.idiag_sport != peer.port || msg->id.idiag_dport != local.port)
        return std::nullopt;
      return msg->idiag_uid;
    }
  }
}

}  // namespace

std::optional<std::uint32_t> local_peer_uid(int fd, const OwnerLookup& lookup) {
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
  const auto local = end_of(ours);
  const auto peer = end_of(theirs);
  if (!local || !peer || local->family != peer->family) return std::nullopt;
  bool refused = false;
  auto uid = uid_from_sock_diag(lookup, *local, *peer, refused);
  if (uid || !refused) return uid;
  return uid_from_tables(lookup.proc_net, *local, *peer);
}

}  // namespace zv::platform
