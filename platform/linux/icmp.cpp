/*
 * Sends one ICMP echo request and picks its reply out of whatever the socket delivers. send()
 * opens the socket, builds the packet and makes one non-blocking pass over the replies; wait()
 * repeats that pass with poll until the deadline. Both go through receive(), which drops each
 * packet that fails a check and reads on. An empty outcome_ means the echo is still under way.
 */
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
#include <utility>

namespace zv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Internet checksum: adds big-endian 16-bit words, an odd last byte counting as a high byte, folds
// the carries back in and inverts. Bytes 08 00 00 01 sum to 0x0801, which gives 0xf7fe.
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

// The caller owns the descriptor; -1 means neither kind opened. `raw` later decides how a reply is
// parsed and matched.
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
  PendingEcho echo = PendingEcho::send(address, payload, timeout);
  if (echo.outcome()) return *echo.outcome();
  return echo.wait();
}

PendingEcho::PendingEcho(PendingEcho&& other) noexcept { *this = std::move(other); }

// Closes the socket held so far, then leaves the source at -1 so that one descriptor is never
// closed twice.
PendingEcho& PendingEcho::operator=(PendingEcho&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    raw_ = other.raw_;
    address_ = other.address_;
    sequence_ = other.sequence_;
    ident_ = other.ident_;
    payload_ = std::move(other.payload_);
    sent_at_ = other.sent_at_;
    deadline_ = other.deadline_;
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

PendingEcho::~PendingEcho() {
  if (fd_ >= 0) ::close(fd_);
}

PendingEcho PendingEcho::send(std::uint32_t address, std::string_view payload,
                              std::chrono::milliseconds timeout) {
  PendingEcho echo;
  // Starts as a known failure, so each early return below already carries a final outcome.
  echo.outcome_ = EchoOutcome{};
  Socket s = open_icmp();
  if (s.fd < 0) return echo;
  echo.fd_ = s.fd;
  echo.raw_ = s.raw;
  echo.outcome_->opened = true;
  echo.address_ = address;
  echo.payload_ = std::string(payload);
  // Wraps from 65535 to 0, which the 16-bit header field allows.
  echo.sequence_ = ++g_sequence;
  // A datagram socket gets its identifier from the kernel (its port); the
  // raw one sends ours.
  echo.ident_ = static_cast<std::uint16_t>(::getpid() & 0xffff);

  std::string packet(sizeof(icmphdr) + payload.size(), '\0');
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.code = 0;
  header.un.echo.id = htons(echo.ident_);
  header.un.echo.sequence = htons(echo.sequence_);
  std::memcpy(packet.data(), &header, sizeof header);
  std::memcpy(packet.data() + sizeof header, payload.data(), payload.size());
  // The checksum field must still be zero while the sum is taken; the value-initialised header
  // sees to that.
  std::uint16_t sum =
      checksum(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
  std::memcpy(packet.data() + offsetof(icmphdr, checksum), &sum, sizeof sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  // Taken before the send, so a reply that arrives at once still gets a round trip that is not
  // negative.
  echo.sent_at_ = Clock::now();
  echo.deadline_ = echo.sent_at_ + timeout;
  if (::sendto(s.fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(packet.size())) {
    return echo;  // failed: the outcome stays "not ok"
  }
  echo.outcome_ = echo.receive(false);
  return echo;
}

EchoOutcome PendingEcho::wait() {
  if (outcome_) return *outcome_;
  outcome_ = receive(true);
  // The result is stored, so a second wait() returns it without touching the socket.
  if (!outcome_) outcome_ = EchoOutcome{.opened = true};
  return *outcome_;
}

// Without `block` the loop drains the queue until a match or until it is empty, which gives
// nullopt. With `block` it gives an outcome each time, a failure at the deadline.
std::optional<EchoOutcome> PendingEcho::receive(bool block) {
  const EchoOutcome failed{.opened = true};
  unsigned char buf[1500];
  for (;;) {
    if (block) {
      // Recomputed on each pass, so unrelated packets cannot extend the time-out. The cast cuts
      // fractions: 0.9 ms left counts as 0 and ends the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return failed;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return failed;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!block) return std::nullopt;  // nothing in yet: the reply needs a wait
        continue;
      }
      return failed;
    }
    const auto received_at = Clock::now();
    const unsigned char* icmp = buf;
    std::size_t len = static_cast<std::size_t>(n);
    if (raw_) {
      // A raw socket hands over the IP header too.
      if (len < sizeof(iphdr)) continue;
      // The low four bits give the header length in 32-bit words: 0x45 gives 5, so 20 bytes.
      // Options make it longer, hence no fixed offset.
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
    if (from.sin_addr.s_addr != address_) continue;
    if (ntohs(reply.un.echo.sequence) != sequence_) continue;
    // Checked on raw sockets only: on a datagram socket the kernel put in its own identifier, so
    // ours would not match.
    if (raw_ && ntohs(reply.un.echo.id) != ident_) continue;
    std::string_view echoed(reinterpret_cast<const char*>(icmp + sizeof reply), len - sizeof reply);
    if (echoed != payload_) continue;
    EchoOutcome out{.ok = true, .opened = true};
    // Whole milliseconds, cut down: 1.9 ms is reported as 1, a fast loopback reply as 0.
    out.rtt_ms = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(received_at - sent_at_).count());
    return out;
  }
}

}  // namespace zv::platform
