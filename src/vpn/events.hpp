// The tasks of one accepted connect: the event consumer, which turns the
// service's events into the manager's state, the VPN flow and the screen;
// the pipe-loss handler; and the follow-up that each change to connected
// starts (split DNS and a first latency sample).
//
// The connect (connect.hpp) starts the first two, each detached on its own
// executor:
//   zv::async::spawn(ex, event_consumer_task(app, std::move(events), vpn, auth, wan_ip,
//                                            telemetry));
//   zv::async::spawn(ex, pipe_drop_handler(app, std::move(drops), vpn));
// Both run until their queue closes (a later connect replaces the queues) or
// the manager is gone. They hold the manager weakly: its pipe client holds
// the senders of their queues, so a strong hold would keep both alive.
#pragma once

#include <memory>

#include "base/async.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/vpn/public_address.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

zv::async::Task<void> event_consumer_task(zv::shell::AppHandle app,
                                          zv::async::Receiver<pipe::ServiceEvent> events,
                                          std::weak_ptr<SharedVpn> vpn,
                                          std::shared_ptr<auth::SharedAuth> auth,
                                          std::shared_ptr<SharedWanIp> wan_ip,
                                          std::shared_ptr<SharedTelemetry> telemetry);

zv::async::Task<void> pipe_drop_handler(zv::shell::AppHandle app,
                                        zv::async::Receiver<pipe::PipeDrop> drops,
                                        std::weak_ptr<SharedVpn> vpn);

// Split DNS on, and at the same time the next hop; then one probe and one
// sample for the telemetry rule. Ends without a probe when no next hop is
// known. `probe` is the manager's.
zv::async::Task<void> initial_ping_task(zv::shell::AppHandle app,
                                        std::shared_ptr<pipe::VpnIpcClient> ipc,
                                        std::shared_ptr<SharedWanIp> wan_ip,
                                        std::shared_ptr<SharedTelemetry> telemetry,
                                        IcmpProbe probe);

// The screen text for a service error code; "VPN-Fehler: {code}" for codes
// without one of their own.
std::string service_error_text(const std::string& code);

}  // namespace vorlix::vpn
