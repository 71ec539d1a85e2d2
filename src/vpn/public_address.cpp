/*
 * Runs a blocking HTTP GET on the pool, reduces its body to one address text and puts that into a
 * shared cache. The two coroutines differ in time limits, log target and wording but share
 * fetch_wan_ip_value, which hands the collected bytes to wan_ip_value for the verdict. The cache
 * lock is taken only once an address is in hand, so no reader waits on the network.
 */
#include "src/vpn/public_address.hpp"

#include <arpa/inet.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/vpn/network_telemetry.hpp"

namespace vorlix::vpn {

using namespace vorlix::pipe;

namespace {

// The records keep the targets of the code that asks: setup and the connect.
constexpr std::string_view kStartupTarget = "zarn_vorlix_lib";
constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";

bool is_ipv6_text(std::string_view text) {
  // 45 characters is the longest IPv6 text, one with a dotted IPv4 tail; the copy gives inet_pton
  // the terminating null a view may lack.
  if (text.empty() || text.size() > 45) return false;
  std::string copy(text);
  in6_addr out{};
  return ::inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

}  // namespace

std::optional<std::string> wan_ip_value(std::string_view body, std::string_view content_type) {
  std::string text = zv::http::decode_text(body.substr(0, kWanIpBodyLimit), content_type);
  std::string_view trimmed = zv::text::trim_unicode_space(text);
  std::string_view first = zv::text::trim_unicode_space(trimmed.substr(0, trimmed.find(',')));
  if (first.empty()) return std::nullopt;
  // An error page or a captive portal's greeting is not an address.
  if (!parse_dotted_quad(first) && !is_ipv6_text(first)) return std::nullopt;
  return std::string(first);
}

std::optional<std::string> fetch_wan_ip_value(const WanIpSource& source,
                                              zv::http::ClientOptions options) {
  options.extra_ca_pem = source.extra_ca_pem;
  auto built = zv::http::Client::build(options);
  if (!built) {
    zv::http::ClientOptions plain;
    plain.extra_ca_pem = source.extra_ca_pem;
    built = zv::http::Client::build(plain);
    if (!built) return std::nullopt;
  }
  // Read no more than an address could need, whatever the server sends.
  std::string body;
  std::string content_type;
  bool cut = false;
  zv::http::Request request = zv::http::Request::get(source.url);
  request.on_body = [&](const zv::http::Response& head, std::string_view piece) {
    content_type = head.header("Content-Type").value_or("");
    // Cannot wrap below zero, since body never grows past the limit: with 4000 bytes held, room is
    // 96, so a 200-byte piece adds 96 and ends the read.
    const std::size_t room = kWanIpBodyLimit - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room) {
      cut = true;
      return false;
    }
    return true;
  };
  zv::http::Outcome outcome = built->send(request);
  // A stop from the callback may come back as a failed outcome; cut tells it from a real failure,
  // so the bytes held are still judged.
  if (!outcome && !cut) return std::nullopt;
  if (outcome) content_type = outcome->header("Content-Type").value_or(content_type);
  return wan_ip_value(body, content_type);
}

zv::async::Task<void> refresh_wan_ip(std::shared_ptr<SharedWanIp> wan_ip, WanIpSource source,
                                     VpnDurations durations) {
  zv::http::ClientOptions options;
  options.connect_timeout = durations.wan_ip_connect_timeout;
  options.total_timeout = durations.wan_ip_total_timeout;
  auto job = [source, options] { return fetch_wan_ip_value(source, options); };
  zv::Result<std::optional<std::string>> fetched = co_await zv::async::run_blocking(std::move(job));
  // Two layers: the blocking run itself may fail, or it may finish without an address.
  if (!fetched || !*fetched) co_return;
  std::string address = std::move(**fetched);
  zv::log::info(kTarget, "[ipc] WAN IP refreshed before connect: {}", address);
  auto locked = co_await wan_ip->lock();
  locked->address = std::move(address);
}

std::string default_wan_ip_url() { return std::string(kWanIpUrl); }

zv::async::Task<void> fetch_wan_ip(std::shared_ptr<SharedWanIp> cache, WanIpFetchOptions options) {
  auto job = [options] {
    return fetch_wan_ip_value(
        {options.url, options.extra_ca_pem},
        {.connect_timeout = options.connect_timeout, .total_timeout = options.total_timeout});
  };
  auto fetched = co_await zv::async::run_blocking(std::move(job));
  if (!fetched.ok() || !fetched.value()) co_return;
  const std::string address = std::move(*fetched.value());
  zv::log::info(kStartupTarget, "[ipc] WAN IP: {}", address);
  auto locked = co_await cache->lock();
  locked->address = address;
}

}  // namespace vorlix::vpn
