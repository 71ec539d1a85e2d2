// One ICMP echo to an IPv4 address: blocking until the reply or the time-out,
// or sent at once and finished later (PendingEcho).
// On Linux: a datagram ICMP socket when net.ipv4.ping_group_range admits the
// user (the kernel picks the identifier and routes replies to the socket),
// else a raw ICMP socket (needs CAP_NET_RAW), which sees every ICMP packet of
// the host and keeps only the reply with our identifier, sequence and payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

struct EchoOutcome {
  bool ok = false;          // a matching echo reply arrived in time
  std::int32_t rtt_ms = 0;  // send to reply on the monotonic clock, whole ms
  bool opened = false;      // an ICMP socket could be opened at all
};

// `address` in network byte order.
EchoOutcome icmp_echo(std::uint32_t address, std::string_view payload,
                      std::chrono::milliseconds timeout);

// The same echo in two steps, so that a caller that must not block can
// send it and take a reply that is already in (a loopback address, a fast
// next hop) without waiting, and leave only a real wait to a thread that
// may block. Move-only; the socket closes with it.
class PendingEcho {
 public:
  PendingEcho() = default;
  PendingEcho(PendingEcho&& other) noexcept;
  PendingEcho& operator=(PendingEcho&& other) noexcept;
  PendingEcho(const PendingEcho&) = delete;
  PendingEcho& operator=(const PendingEcho&) = delete;
  ~PendingEcho();

  // Never blocks: sends the echo and reads the replies already in. The
  // outcome when it is known (a reply, or a failure to open or send), else
  // nullopt: then wait() finishes it.
  static PendingEcho send(std::uint32_t address, std::string_view payload,
                          std::chrono::milliseconds timeout);
  const std::optional<EchoOutcome>& outcome() const { return outcome_; }
  // Blocks until the reply or the time-out counted from the send.
  EchoOutcome wait();

 private:
  // Reads what is in; with `block`, waits until the deadline.
  std::optional<EchoOutcome> receive(bool block);

  int fd_ = -1;
  bool raw_ = false;
  std::uint32_t address_ = 0;
  std::uint16_t sequence_ = 0, ident_ = 0;
  std::string payload_;
  std::chrono::steady_clock::time_point sent_at_, deadline_;
  std::optional<EchoOutcome> outcome_;
};

// Whether either kind of ICMP socket can be opened here.
bool icmp_available();

}  // namespace zv::platform
