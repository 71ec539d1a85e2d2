#include "src/commands/preflight.hpp"

#include "src/commands/not_available.hpp"

namespace vorlix::commands {

zv::async::Task<CommandResult> preflight_run(zv::shell::AppHandle, std::shared_ptr<SharedAuth>,
                                             std::shared_ptr<SharedVpn>,
                                             std::shared_ptr<const CcdClient>,
                                             std::shared_ptr<const BrandConfig>) {
  co_return not_available("preflight_run");
}

zv::async::Task<CommandResult> preflight(std::shared_ptr<SharedAuth>, std::shared_ptr<SharedVpn>,
                                         std::shared_ptr<const CcdClient>,
                                         std::shared_ptr<const BrandConfig>) {
  co_return not_available("preflight");
}

}  // namespace vorlix::commands
