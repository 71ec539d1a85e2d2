// Split DNS for the tunnel, switched on by the service.
#pragma once

#include "base/async.hpp"
#include "base/result.hpp"
#include "src/pipe/vpn_ipc.hpp"

namespace vorlix::vpn {

// One enable-split-dns request; the refusal's text, or "unknown".
zv::async::Task<zv::Status> activate_split_dns(const pipe::VpnIpcClient& ipc);

}  // namespace vorlix::vpn
