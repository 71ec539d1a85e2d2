// The lease a connect takes on the service (hello), and the clean-up of a
// lease an earlier instance left behind. Never fails the connect. A hello
// whose reply does not come in time is sent once more: the service may have
// taken the first.
#pragma once

#include <memory>

#include "base/async.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

// The manager's durations bound the stale-lease wait (stale_lease_wait,
// polled every stale_lease_poll).
zv::async::Task<void> take_service_lease(std::shared_ptr<SharedVpn> vpn);

}  // namespace vorlix::vpn
