// The client certificate of a backend-mode connect: fetched from the backend
// and handed to the service with set-cert. Certificate, key and reply body
// live in memory only; nothing of them is logged or written.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/async.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

// Sent (true), not sent (false), or an error text.
using CertOutcome = zv::Result<bool>;

// POST "{scheme}://{host}/api/cert" of the profile endpoint, then set-cert.
zv::async::Task<CertOutcome> fetch_client_cert(const CcdClient& ccd,
                                               std::shared_ptr<pipe::VpnIpcClient> ipc,
                                               std::string access_token, std::string email);

// The connect's step: opens the pipe under a short hold of the manager's
// lock, runs fetch_client_cert and logs its outcome. Never fails.
zv::async::Task<void> hand_over_client_cert(std::shared_ptr<SharedVpn> vpn, const CcdClient& ccd,
                                            std::string access_token, std::string email);

}  // namespace vorlix::vpn
