/*
 * Leads a connect from the stored access token to a tunnel the service is bringing up, then starts
 * the background tasks that follow it. Settings and tokens are copied out under short locks so
 * that the first try of a request runs without one; a renewal keeps the auth lock through the
 * repeated request. The route push and the profile fetch are repeated at most once, and just for
 * the code TokenExpired. The manager's lock is taken last and kept to the end, covering both the
 * connect and the start of the tasks.
 */
#include "src/vpn/connect.hpp"

#include "base/log.hpp"
#include "src/auth/refresh.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/state_change.hpp"
#include "src/vpn/cert.hpp"
#include "src/vpn/events.hpp"
#include "src/vpn/lease.hpp"
#include "src/vpn/telemetry.hpp"

namespace vorlix::vpn {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;

namespace {
// The page's command names these records.
constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::vpn";
}  // namespace

// The context is taken by value: the coroutine's frame owns the shared pointers, and the
// references below stay valid across the suspensions.
zv::async::Task<zv::Status> connect_vpn(ConnectContext c) {
  const zv::shell::AppHandle& app = c.app;
  const std::shared_ptr<SharedAuth>& auth = c.auth;
  const std::shared_ptr<SharedVpn>& vpn = c.vpn;
  const std::shared_ptr<const CcdClient>& ccd = c.ccd;
  const std::shared_ptr<const BrandConfig>& brand = c.brand;
  const std::shared_ptr<SharedWanIp>& wan_ip = c.wan_ip;
  const std::shared_ptr<SharedTelemetry>& telemetry = c.telemetry;
  zv::log::info(kTarget, "[vpn] VPN connect requested");
  std::string token;
  {
    auto locked = co_await auth->lock();
    // Comes before the first screen change, so a connect without a token leaves the screen as it
    // was.
    if (!locked->access_token) co_return zv::err("Not authenticated");
    token = *locked->access_token;
  }
  emit_state_change(app, StateChange{.screen = "connecting"});

  VpnDurations durations;
  WanIpSource wan_source;
  {
    auto locked = co_await vpn->lock();
    durations = locked->durations;
    wan_source = WanIpSource{locked->wan_ip_url, locked->wan_ip_extra_ca_pem};
  }
  // A failed or slow refresh only leaves the previous address in place.
  co_await zv::async::with_timeout(durations.wan_ip_limit,
                                   refresh_wan_ip(wan_ip, wan_source, durations));

  zv::log::info(kTarget, "[ccd] Pushing CCD routes");
  zv::Status pushed = co_await push_ccd_routes(*ccd, token);
  if (pushed.code() == TokenExpired) {
    zv::log::info(kTarget, "[auth] Token expired, refreshing");
    // Held through the renewal and the second push, so no other holder of the lock can replace the
    // stored token between the two.
    auto locked = co_await auth->lock();
    // The backend refused this very token: renew it whatever its expiry says.
    zv::Result<UserInfo> refreshed = co_await refresh_tokens_forced(locked, token);
    if (!refreshed) {
      // Copied out first, because the guard is given up on the next line and the announcement runs
      // without the lock.
      const std::shared_ptr<FlowOrchestrator> flow = locked->flow;
      std::move(locked).unlock();
      zv::log::warn(kTarget, "[auth] Token refresh failed");
      announce_session_expired(app, *flow);
      co_return std::move(refreshed).take_error();
    }
    // A second 401 is not renewed again. Its error, or the first one when no token is stored,
    // falls through to the check below.
    if (locked->access_token) pushed = co_await push_ccd_routes(*ccd, *locked->access_token);
  }
  if (!pushed) {
    const std::string e = pushed.error();
    zv::log::warn(kTarget, "[ccd] CCD push failed: {}", e);
    emit_state_change(app, StateChange{.screen = "preflight", .error = "CCD: " + e});
    co_return std::move(pushed).take_error();
  }
  zv::log::info(kTarget, "[ccd] CCD routes pushed successfully");

  std::string profile;
  // In another mode the profile stays empty, connect_tunnel gets the empty text and the
  // certificate step is skipped.
  if (brand->vpn.mode == "backend") {
    {
      auto locked = co_await auth->lock();
      // Read again because the push may have renewed the token; the local copy would still be the
      // refused one.
      token = locked->access_token.value_or("");
    }
    zv::Result<std::string> fetched = co_await fetch_vpn_config(*ccd, token);
    if (fetched.code() == TokenExpired) {
      zv::log::info(kTarget, "[auth] Token expired before config fetch, refreshing");
      auto locked = co_await auth->lock();
      zv::Result<UserInfo> refreshed = co_await refresh_tokens_forced(locked, token);
      // A failed refresh keeps "token_expired".
      if (refreshed && locked->access_token) {
        fetched = co_await fetch_vpn_config(*ccd, *locked->access_token);
      }
    }
    if (!fetched) {
      const std::string e = fetched.error();
      zv::log::warn(kTarget, "[vpn] Config fetch failed: {}", e);
      emit_state_change(app, StateChange{.screen = "preflight", .error = "VPN Config: " + e});
      co_return std::move(fetched).take_error();
    }
    profile = std::move(*fetched);

    std::string email;
    {
      auto locked = co_await auth->lock();
      // The fetch may have renewed the token too. If no user is stored by now, email stays empty
      // and no certificate is fetched.
      token = locked->access_token.value_or("");
      if (locked->user) email = locked->user->email;
    }
    if (!email.empty()) co_await hand_over_client_cert(vpn, *ccd, token, email);
  }

  co_await take_service_lease(vpn);

  zv::log::info(kTarget, "[vpn] Connecting VPN");
  auto locked = co_await vpn->lock();
  zv::Status connected = co_await connect_tunnel(locked, std::move(profile), vpn);
  if (!connected) {
    const std::string e = connected.error();
    zv::log::warn(kTarget, "[vpn] VPN connect failed: {}", e);
    emit_state_change(app, StateChange{.screen = "preflight", .error = "VPN: " + e});
    co_return std::move(connected).take_error();
  }

  // Under the lock, so no task applies anything before the state is connecting.
  std::shared_ptr<VpnIpcClient> ipc = locked->ipc;
  // The connection's tasks run where the pipe client's do.
  const zv::async::Executor ex = ipc->executor();
  co_await ipc->ensure_event_channel();
  std::optional<zv::async::Receiver<ServiceEvent>> events = co_await ipc->take_event_receiver();
  // Without a receiver to take, no consumer is started here; the connect still succeeds.
  if (events) {
    zv::async::spawn(ex,
                     event_consumer_task(app, std::move(*events), vpn, auth, wan_ip, telemetry));
  }
  auto [drop_tx, drop_rx] = zv::async::channel<PipeDrop>();
  co_await ipc->set_pipe_drop_sender(std::move(drop_tx));
  zv::async::spawn(ex, pipe_drop_handler(app, std::move(drop_rx), vpn));

  auto [stop_tx, stop_rx] = zv::async::oneshot<std::monostate>();
  // The old task's signal must go out before its sender is overwritten. In the other order the
  // signal would reach the new task and the old one would run on.
  if (locked->telemetry_stop) locked->telemetry_stop->send(std::monostate{});
  locked->telemetry_stop = std::move(stop_tx);
  zv::async::spawn(ex, telemetry_task(app, vpn, ipc, wan_ip, telemetry, std::move(stop_rx)));
  co_return zv::Status{};
}

}  // namespace vorlix::vpn
