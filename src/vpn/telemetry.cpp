#include "src/vpn/telemetry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>

#include "base/log.hpp"

namespace vorlix::vpn {

using namespace vorlix::state;
using namespace vorlix::pipe;

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";
constexpr std::int64_t kRepublishAfterSeconds = 60;
constexpr std::int64_t kLatencyStepMs = 50;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The probe of the next hop. The real one is sent from here and goes to the
// blocking pool only when its reply is not in at once: on a near hop the
// hop to the pool and back would cost two thread wake-ups for a reply that
// is already there. A probe put in its place is run on the pool as given.
zv::async::Task<zv::Result<PingResult>> ping_next_hop(const IcmpProbe& probe,
                                                      const std::string& gw4) {
  using Plain = PingResult (*)(const std::string&);
  const Plain* plain = probe.target<Plain>();
  if (plain && *plain == &icmp_ping) {
    StartedPing started = start_icmp_ping(gw4);
    if (started.result) co_return *started.result;
    auto rest = std::move(started.wait);
    co_return co_await zv::async::run_blocking(std::move(rest));
  }
  auto job = [probe, gw4] { return probe(gw4); };
  co_return co_await zv::async::run_blocking(std::move(job));
}

}  // namespace

void update_telemetry(const zv::shell::AppHandle& app, NetworkTelemetry& last,
                      NetworkTelemetry sample) {
  const bool same_address = last.wan_ip == sample.wan_ip;
  bool latency_changed = last.latency_ms.has_value() != sample.latency_ms.has_value();
  if (last.latency_ms && sample.latency_ms) {
    const auto a = static_cast<std::int64_t>(*last.latency_ms);
    const auto b = static_cast<std::int64_t>(*sample.latency_ms);
    latency_changed = std::llabs(a - b) >= kLatencyStepMs;
  }
  const bool unchanged = same_address && !latency_changed;
  // Negative when the clock went back: then only changes count.
  const std::int64_t elapsed = sample.updated_at - last.updated_at;
  if (elapsed < kRepublishAfterSeconds && unchanged) return;
  if (unchanged && !sample.wan_ip && !sample.latency_ms) return;  // empty after empty

  last = sample;
  try {
    app.emit_raw("network:telemetry", dump(to_json(sample)));
  } catch (...) {
    // The sample still counts as published.
  }
}

zv::async::Task<void> telemetry_task(zv::shell::AppHandle app, std::weak_ptr<SharedVpn> weak_vpn,
                                     std::shared_ptr<VpnIpcClient> ipc,
                                     std::shared_ptr<SharedWanIp> wan_ip,
                                     std::shared_ptr<SharedTelemetry> telemetry,
                                     zv::async::OneShotReceiver<std::monostate> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  VpnDurations durations;
  if (auto vpn = weak_vpn.lock()) {
    auto locked = co_await vpn->lock();
    durations = locked->durations;
  } else {
    co_return;
  }
  // On the lease heartbeat's grid when one runs: the first sample at once,
  // the later ones together with the heartbeats, one wake-up for both.
  const std::optional<zv::async::Clock::time_point> grid = co_await ipc->heartbeat_grid();
  auto executor = co_await boost::asio::this_coro::executor;
  zv::async::Interval ticks =
      grid ? zv::async::Interval::on_grid(executor, durations.telemetry_tick, *grid)
           : zv::async::Interval(executor, durations.telemetry_tick);
  for (;;) {
    auto tick = ticks.tick();
    auto stopped = stop.recv();
    auto which = co_await (std::move(tick) || std::move(stopped));
    if (which.index() == 1) break;

    IcmpProbe probe;
    {
      auto vpn = weak_vpn.lock();
      if (!vpn) break;
      auto locked = co_await vpn->lock();
      if (locked->state() != VpnState::Connected) continue;
      probe = locked->probe;
    }
    auto info = co_await zv::async::with_timeout(durations.connection_info_limit,
                                                 ipc->get_connection_info());
    if (!info || !*info || (*info)->gw4.empty()) continue;

    co_await probe_and_publish(app, (*info)->gw4, probe, wan_ip, telemetry,
                               "[network] telemetry ping panicked: ");
  }
  zv::log::info(kTarget, "[network] telemetry task ended");
}

zv::async::Task<void> probe_and_publish(const zv::shell::AppHandle& app, std::string gw4,
                                        const IcmpProbe& probe,
                                        const std::shared_ptr<SharedWanIp>& wan_ip,
                                        const std::shared_ptr<SharedTelemetry>& telemetry,
                                        std::string_view failure_record) {
  zv::Result<PingResult> ping = co_await ping_next_hop(probe, gw4);
  std::optional<std::uint64_t> latency;
  if (!ping) {
    zv::log::warn(kTarget, "{}{}", failure_record, ping.error());
  } else if (ping->ok) {
    latency = static_cast<std::uint64_t>(std::max<std::int32_t>(ping->latency_ms, 0));
  }

  NetworkTelemetry sample;
  {
    auto locked = co_await wan_ip->lock();
    if (!locked->address.empty()) sample.wan_ip = locked->address;
  }
  sample.latency_ms = latency;
  sample.updated_at = unix_seconds();
  auto locked = co_await telemetry->lock();
  update_telemetry(app, *locked, std::move(sample));
}

}  // namespace vorlix::vpn
