#include "platform/icmp.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/fd.hpp"

namespace zv::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t checksum(const unsigned char* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// Each echo gets its own sequence number, so a late reply to an earlier
// probe never counts for a later one.
std::atomic<std::uint16_t> g_sequence{0};

struct Socket {
  int fd = -1;
  bool raw = false;
};

Socket open_icmp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, false};
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, true};
  return {};
}

}  // namespace

bool icmp_available() {
  Socket s = open_icmp();
  if (s.fd < 0) return false;
  ::close(s.fd);
  return true;
}

EchoOutcome icmp_echo(std::uint32_t address, std::string_view payload,
                      std::chrono::milliseconds timeout) {
  EchoOutcome out;
  Socket s = open_icmp();
  if (s.fd < 0) return out;
  Fd guard(s.fd);
  out.opened = true;

  const std::uint16_t sequence = ++g_sequence;
  // A datagram socket gets its identifier from the kernel (its port); the
  // raw one sends ours.
  const std::uint16_t ident = static_cast<std::uint16_t>(::getpid() & 0xffff);

  std::string packet(sizeof(icmphdr) + payload.size(), '\0');
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.code = 0;
  header.un.echo.id = htons(ident);
  header.un.echo.sequence = htons(sequence);
  std::memcpy(packet.data(), &header, sizeof header);
  std::memcpy(packet.data() + sizeof header, payload.data(), payload.size());
  std::uint16_t sum =
      checksum(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
  std::memcpy(packet.data() + offsetof(icmphdr, checksum), &sum, sizeof sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  const auto sent_at = Clock::now();
  const auto deadline = sent_at + timeout;
  if (::sendto(s.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(packet.size())) {
    return out;
  }

  unsigned char buf[1500];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return out;
    pollfd p{s.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return out;
    }
    const auto received_at = Clock::now();
    const unsigned char* icmp = buf;
    std::size_t len = static_cast<std::size_t>(n);
    if (s.raw) {
      // A raw socket hands over the IP header too.
      if (len < sizeof(iphdr)) continue;
      std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
      if (ihl < sizeof(iphdr) || len < ihl) continue;
      icmp += ihl;
      len -= ihl;
    }
    if (len < sizeof(icmphdr)) continue;
    icmphdr reply{};
    std::memcpy(&reply, icmp, sizeof reply);
    // On loopback the raw socket first reads our own request.
    if (reply.type != ICMP_ECHOREPLY || reply.code != 0) continue;
    if (from.sin_addr.s_addr != address) continue;
    if (ntohs(reply.un.echo.sequence) != sequence) continue;
    if (s.raw && ntohs(reply.un.echo.id) != ident) continue;
    std::string_view echoed(reinterpret_cast<const char*>(icmp + sizeof reply), len - sizeof reply);
    if (echoed != payload) continue;
    out.ok = true;
    out.rtt_ms = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(received_at - sent_at).count());
    return out;
  }
}

}  // namespace zv::platform
