// The disconnect sequence behind the page's vpn_disconnect: from the click to
// a tunnel the service reports down. The command only hands over the shared
// objects and replies with the outcome; the core's other callers (exit,
// sign-out, a revoked permission) call disconnect_vpn (vpn.hpp) under the
// lock they already hold, without the page's screens or the wait.
//
//   zv::Status done = co_await disconnect_and_wait(app, vpn);
//
// Steps, in order:
//   1. the screen goes to "disconnecting";
//   2. under the manager's lock, disconnect_vpn brings the client side down
//      (already disconnected: success at once, the wait below still runs);
//      a refusal puts the screen at "dashboard" with the error
//      "VPN trennen fehlgeschlagen: {e}" (the dashboard's card offers
//      disconnect and reconnect in every state) and ends with e, no wait;
//   3. without the lock, the service's status is polled every
//      durations.disconnect_poll until it reports "disconnected" or the
//      empty text, a request fails, the pipe is closed, or
//      durations.disconnect_wait has passed (a warning; never a failure);
//      the service's state events are dropped meanwhile;
//   4. under the lock again, the wait is over for the manager: a disconnect
//      still requested ends the attempt, so the service's late report of
//      this teardown changes nothing (finish_disconnect_wait);
//   5. the screen goes to "preflight" with no apps and no error.
//
// Log lines (target zarn_vorlix_lib::commands::vpn):
//   info "[vpn] Disconnecting"
//   warn "[vpn] Disconnect failed: {e}"
//   warn "[vpn] Disconnect wait timeout after 5s — service still in state '{s}'"
#pragma once

#include <memory>

#include "base/async.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

// Success once the client side is down and the wait for the service is
// over; the error of disconnect_vpn, unchanged, when the service refused.
zv::async::Task<zv::Status> disconnect_and_wait(zv::shell::AppHandle app,
                                                std::shared_ptr<SharedVpn> vpn);

}  // namespace vorlix::vpn
