/*
 * Sends one ICMP echo to an IPv4 address and reports the round trip, either in a single blocking
 * call or split into a send and a later wait. Both ways parse the address first and give a failed
 * result without sending when it is not a dotted quad; a failed echo gives that same default
 * result.
 */
#include "src/vpn/network_telemetry.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <memory>

#include "base/http.hpp"
#include "base/text.hpp"
#include "platform/icmp.hpp"
#include "src/pipe/vpn_ipc.hpp"

namespace vorlix::vpn {

using namespace vorlix::pipe;

namespace {

constexpr std::string_view kPingPayload = "zarn-ping-request";
constexpr std::chrono::milliseconds kPingTimeout{2000};

}  // namespace

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::array<std::uint32_t, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t start = at;
    std::uint32_t value = 0;
    // Stops after three digits: in "1234" the 4 is left over and fails the next dot check or the
    // final length check.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    parts[i] = value;
  }
  if (at != text.size()) return std::nullopt;
  return htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}

PingResult icmp_ping(const std::string& address) {
  std::optional<std::uint32_t> target = parse_dotted_quad(address);
  if (!target) return {};
  zv::platform::EchoOutcome echo = zv::platform::icmp_echo(*target, kPingPayload, kPingTimeout);
  if (!echo.ok) return {};
  return PingResult{true, echo.rtt_ms};
}

StartedPing start_icmp_ping(const std::string& address) {
  auto result_of = [](const zv::platform::EchoOutcome& echo) {
    return echo.ok ? PingResult{true, echo.rtt_ms} : PingResult{};
  };
  std::optional<std::uint32_t> target = parse_dotted_quad(address);
  if (!target) return {PingResult{}, {}};
  // std::function needs a copyable callable, so the lambda shares the pending echo through a
  // pointer, which also keeps it alive until the wait.
  auto echo = std::make_shared<zv::platform::PendingEcho>(
      zv::platform::PendingEcho::send(*target, kPingPayload, kPingTimeout));
  if (echo->outcome()) return {result_of(*echo->outcome()), {}};
  return {std::nullopt, [echo, result_of] { return result_of(echo->wait()); }};
}

}  // namespace vorlix::vpn
