/*
 * Opens the service pipe when needed, sends hello and, when the reply reports a stale lease,
 * requests the clean-up and polls until the service is idle. Failures are logged or end the wait;
 * the caller gets no error from them. The manager's lock covers only the two copies and the pipe
 * connect, so hello and the polling run on the copied client without holding up others.
 */
#include "src/vpn/lease.hpp"

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"

namespace vorlix::vpn {

using namespace vorlix::pipe;
namespace {
constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";
}

zv::async::Task<void> take_service_lease(std::shared_ptr<SharedVpn> vpn) {
  std::shared_ptr<VpnIpcClient> ipc;
  VpnDurations durations;
  {
    auto locked = co_await vpn->lock();
    ipc = locked->ipc;
    durations = locked->durations;
    if (!co_await ipc->is_connected()) {
      // A failed connect does not end the function: hello is still tried, and its result decides
      // whether to go on.
      zv::Status opened = co_await ipc->connect_pipe();
      if (!opened)
        zv::log::warn(kTarget, "[vpn] Pipe connect for hello failed: {}", opened.error());
    }
  }
  RequestResult<HelloReply> hello = co_await ipc->send_hello();
  if (!hello && hello.code() == zv::Code::Timeout) {
    // The service may have registered the lease all the same, one whose
    // heartbeat would never come: asked again, it holds the lease this
    // client knows and beats for.
    zv::log::warn(kTarget, "[vpn] hello reply timed out — asking once more");
    hello = co_await ipc->send_hello();
  }
  if (!hello) {
    zv::log::warn(kTarget, "[vpn] hello command failed (older service?): {}",
                  hello.failure().message);
    co_return;
  }
  if (!hello->stale_lease_found) co_return;

  zv::log::warn(kTarget, "[vpn] stale lease from previous instance — dispatching cleanup-stale");
  RequestResult<void> cleaned = co_await ipc->cleanup_stale();
  if (!cleaned) zv::log::warn(kTarget, "[vpn] cleanup-stale failed: {}", cleaned.failure().message);
  const auto start = zv::async::Clock::now();
  for (;;) {
    if (!co_await ipc->is_connected()) break;
    // A failed request counts as disconnected.
    RequestResult<std::string> state = co_await ipc->get_status();
    if (!state || *state == "disconnected" || state->empty()) break;
    // The limit is tested only after a status reply, so the wait can overrun it by one pause and
    // one request.
    if (zv::async::Clock::now() - start >= durations.stale_lease_wait) {
      zv::log::warn(kTarget,
                    "[vpn] cleanup-stale wait timeout after 5s — service still in state '{}'",
                    *state);
      break;
    }
    co_await zv::async::sleep_for(durations.stale_lease_poll);
  }
}

}  // namespace vorlix::vpn
