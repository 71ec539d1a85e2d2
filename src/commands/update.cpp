#include "src/commands/update.hpp"

#include "src/commands/not_available.hpp"

namespace vorlix::commands {

zv::async::Task<CommandResult> install_update(zv::shell::AppHandle, std::shared_ptr<SharedVpn>) {
  co_return not_available("install_update");
}

}  // namespace vorlix::commands
