// One ICMP echo to an IPv4 address, blocking until the reply or the time-out.
// On Linux: a datagram ICMP socket when net.ipv4.ping_group_range admits the
// user (the kernel picks the identifier and routes replies to the socket),
// else a raw ICMP socket (needs CAP_NET_RAW), which sees every ICMP packet of
// the host and keeps only the reply with our identifier, sequence and payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zv::platform {

struct EchoOutcome {
  bool ok = false;           // a matching echo reply arrived in time
  std::int32_t rtt_ms = 0;   // send to reply on the monotonic clock, whole ms
  bool opened = false;       // an ICMP socket could be opened at all
};

// `address` in network byte order.
EchoOutcome icmp_echo(std::uint32_t address, std::string_view payload,
                      std::chrono::milliseconds timeout);

// Whether either kind of ICMP socket can be opened here.
bool icmp_available();

}  // namespace zv::platform
