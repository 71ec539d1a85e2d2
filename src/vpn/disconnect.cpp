/*
 * Takes the tunnel down and holds back the answer until the service agrees or a time limit passes.
 * disconnect_and_wait lets the manager close the client side under its lock, polls through
 * wait_for_service with the lock free, then locks again to end the wait. A wait that runs out is
 * only logged; the error returned is that of disconnect_vpn.
 */
#include "src/vpn/disconnect.hpp"

#include <string>
#include <vector>

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/state_change.hpp"

namespace vorlix::vpn {

using namespace vorlix::state;
using namespace vorlix::pipe;

namespace {
// The page's command names these records.
constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";

// Until the service reports the tunnel down.
zv::async::Task<void> wait_for_service(std::shared_ptr<VpnIpcClient> ipc, VpnDurations durations) {
  const auto start = zv::async::Clock::now();
  for (;;) {
    if (!co_await ipc->is_connected()) break;
    // A failed request counts as disconnected.
    auto reported = co_await ipc->get_status();
    if (!reported || *reported == "disconnected" || reported->empty()) break;
    // Checked after a status request, so the service is asked at least once. With a wait of 1000
    // ms, a poll of 300 ms and instant answers, the checks fall at 0, 300, 600, 900 and 1200 ms,
    // and the last one gives up.
    if (zv::async::Clock::now() - start >= durations.disconnect_wait) {
      zv::log::warn(kTarget, "[vpn] Disconnect wait timeout after 5s — service still in state '{}'",
                    *reported);
      break;
    }
    co_await zv::async::sleep_for(durations.disconnect_poll);
  }
}

}  // namespace

zv::async::Task<zv::Status> disconnect_and_wait(zv::shell::AppHandle app,
                                                std::shared_ptr<SharedVpn> vpn) {
  zv::log::info(kTarget, "[vpn] Disconnecting");
  emit_state_change(app, StateChange{.screen = "disconnecting"});
  std::shared_ptr<VpnIpcClient> ipc;
  VpnDurations durations;
  zv::Status status;
  {
    auto locked = co_await vpn->lock();
    // Copied for the polling, which runs after this lock is released.
    ipc = locked->ipc;
    durations = locked->durations;
    status = co_await disconnect_vpn(locked);
  }
  if (!status) {
    zv::log::warn(kTarget, "[vpn] Disconnect failed: {}", status.error());
    emit_state_change(app, StateChange{.screen = "dashboard",
                                       .error = "VPN trennen fehlgeschlagen: " + status.error()});
    co_return status;
  }

  co_await wait_for_service(std::move(ipc), durations);
  {
    auto locked = co_await vpn->lock();
    locked->finish_disconnect_wait();
  }
  emit_state_change(
      app, StateChange{.screen = "preflight", .apps = std::vector<AppEntry>{}, .error = nullptr});
  co_return zv::Status{};
}

}  // namespace vorlix::vpn
