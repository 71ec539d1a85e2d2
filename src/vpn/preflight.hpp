// The checks of the preflight screen: permission, local service, backend
// host, and what follows from them for routes and profile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "src/auth/auth.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/brand.hpp"
#include "src/state/flow_state.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::vpn {

struct PreflightItem {
  std::string label;
  std::string status;  // "pass" or "fail"
  std::optional<std::string> detail;
  bool operator==(const PreflightItem&) const = default;
};

// {"label","status","detail"}; detail left out when absent.
state::OrderedJson preflight_item_json(const PreflightItem& item);

PreflightItem make_check_result(std::string label, bool ok, std::string pass_detail,
                                std::string fail_detail);
std::vector<state::CheckResult> to_flow_check_results(const std::vector<PreflightItem>& items);

// Opens the pipe when needed (it stays open) and asks get-status: passes
// only on an answered request with a non-empty state.
zv::async::Task<bool> check_service_pipe(std::shared_ptr<pipe::VpnIpcClient> ipc);

// Four entries, five in backend mode. Never fails.
zv::async::Task<std::vector<PreflightItem>> run_preflight_checks(
    std::shared_ptr<auth::SharedAuth> auth, std::shared_ptr<SharedVpn> vpn,
    std::shared_ptr<const CcdClient> ccd, std::shared_ptr<const state::BrandConfig> brand);

}  // namespace vorlix::vpn
