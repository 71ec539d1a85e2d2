// The connect sequence behind the page's vpn_connect: everything between the
// click and a tunnel the service is bringing up, and the three tasks that
// follow that tunnel. The command only hands over the shared objects and
// replies with the outcome.
//
//   zv::Status done = co_await connect_vpn(ConnectContext{app, auth, vpn, ccd, brand, wan_ip,
//                                                         telemetry});
//
// Steps, in order; each lock is taken on its own and let go before the next:
//   1. the access token (none: "Not authenticated", nothing else happens);
//      the screen goes to "connecting";
//   2. the public address is refreshed, bounded by durations.wan_ip_limit; a
//      failed or slow refresh keeps the previous address and fails nothing;
//   3. the routes are pushed; "token_expired" renews the token once (forced:
//      the backend refused this very token) and pushes again; a failed renewal
//      announces the expired session and ends with its error;
//   4. backend mode only: the profile is fetched (a "token_expired" renews
//      and fetches once more; a failed renewal keeps "token_expired"), then
//      the client certificate is handed over when the user has an e-mail;
//   5. the service lease is taken (never fails);
//   6. the manager connects under its lock, and under that same lock the
//      event consumer, the pipe-loss handler and a new telemetry task start
//      (a running telemetry task is stopped first), so no task applies
//      anything before the state is connecting.
// A failure of step 3, 4 or 6 puts the screen at "preflight" with the error
// "CCD: {e}", "VPN Config: {e}" or "VPN: {e}", and the connect ends with e.
//
// Log lines (target zarn_vorlix_lib::commands::vpn: the sequence was the body
// of the command once, and its records keep the target that log filters and
// readers of the log file know them by):
//   info "[vpn] VPN connect requested"
//   info "[ccd] Pushing CCD routes"           info "[ccd] CCD routes pushed successfully"
//   info "[auth] Token expired, refreshing"   warn "[auth] Token refresh failed"
//   warn "[ccd] CCD push failed: {e}"
//   info "[auth] Token expired before config fetch, refreshing"
//   warn "[vpn] Config fetch failed: {e}"
//   info "[vpn] Connecting VPN"               warn "[vpn] VPN connect failed: {e}"
#pragma once

#include <memory>

#include "base/async.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/state/brand.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/network_telemetry.hpp"
#include "src/vpn/public_address.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

// The program's shared objects a connect works with.
struct ConnectContext {
  zv::shell::AppHandle app;
  std::shared_ptr<auth::SharedAuth> auth;
  std::shared_ptr<SharedVpn> vpn;
  std::shared_ptr<const CcdClient> ccd;
  std::shared_ptr<const state::BrandConfig> brand;
  std::shared_ptr<SharedWanIp> wan_ip;
  std::shared_ptr<SharedTelemetry> telemetry;
};

// Success once the service accepted the connect; the tunnel's progress
// arrives later as service events.
zv::async::Task<zv::Status> connect_vpn(ConnectContext c);

}  // namespace vorlix::vpn
