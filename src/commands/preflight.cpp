/*
 * Runs the connection checks for the page in two ways: preflight_run moves the flow's preflight
 * machine through its phases and ends it at Ready or Failed, while preflight returns the items as
 * a JSON array. Both call run_preflight_checks, but only the first waits for its turn.
 */
#include "src/commands/preflight.hpp"

#include "base/log.hpp"
#include "src/state/flow.hpp"
#include "src/vpn/preflight.hpp"

namespace vorlix::commands {

using namespace vorlix::state;
using namespace vorlix::auth;
using namespace vorlix::vpn;
namespace {
constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::preflight";
}  // namespace

zv::async::Task<CommandResult> preflight_run(zv::shell::AppHandle app,
                                             std::shared_ptr<SharedAuth> auth,
                                             std::shared_ptr<SharedVpn> vpn,
                                             std::shared_ptr<const CcdClient> ccd,
                                             std::shared_ptr<const BrandConfig> brand,
                                             std::shared_ptr<PreflightTurn> turn) {
  // Held until the coroutine ends, across the await below; released earlier, a second run could
  // mix its steps in.
  zv::async::AsyncMutex::Guard held = co_await turn->mutex.lock();
  zv::log::info(kTarget, "[preflight] run started");
  // The shared pointer keeps the orchestrator alive across the await; `flow` is only a reference
  // to it.
  std::shared_ptr<FlowOrchestrator> shared_flow = flow::orchestrator(app);
  FlowOrchestrator& flow = *shared_flow;
  // Steps count 0, 1, 2 of 3. One call does all the checks, so Auth and Network are both announced
  // before it starts.
  flow.transition_preflight(preflight_flow::Running{PreflightPhase::Auth, 0, 3});
  flow.transition_preflight(preflight_flow::Running{PreflightPhase::Network, 1, 3});
  std::vector<PreflightItem> items = co_await run_preflight_checks(auth, vpn, ccd, brand);
  flow.transition_preflight(preflight_flow::Running{PreflightPhase::Config, 2, 3});
  std::vector<CheckResult> checks = to_flow_check_results(items);
  auto failing =
      std::find_if(checks.begin(), checks.end(), [](const CheckResult& c) { return !c.ok; });
  // No failing check means Ready, which an empty list also gives.
  if (failing == checks.end()) {
    flow.transition_preflight(preflight_flow::Ready{std::move(checks)});
  } else {
    // Built before `checks` is moved, since `failing` points into it. Only the first failure is
    // named: "DNS" without a detail gives "DNS: ".
    std::string blocker = failing->name + ": " + failing->detail.value_or("");
    flow.transition_preflight(preflight_flow::Failed{std::move(checks), std::move(blocker)});
  }
  co_return OrderedJson(nullptr);
}

zv::async::Task<CommandResult> preflight(std::shared_ptr<SharedAuth> auth,
                                         std::shared_ptr<SharedVpn> vpn,
                                         std::shared_ptr<const CcdClient> ccd,
                                         std::shared_ptr<const BrandConfig> brand) {
  std::vector<PreflightItem> items = co_await run_preflight_checks(auth, vpn, ccd, brand);
  OrderedJson out = OrderedJson::array();
  for (const auto& i : items) out.push_back(preflight_item_json(i));
  co_return out;
}

}  // namespace vorlix::commands
