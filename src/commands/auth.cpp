#include "src/commands/auth.hpp"

#include "src/commands/not_available.hpp"

namespace vorlix::commands {

zv::async::Task<CommandResult> auth_begin_login(zv::shell::AppHandle, std::shared_ptr<SharedAuth>,
                                                std::optional<std::string>) {
  co_return not_available("auth_begin_login");
}

zv::async::Task<CommandResult> auth_cancel_login(zv::shell::AppHandle,
                                                 std::shared_ptr<SharedAuth>) {
  co_return not_available("auth_cancel_login");
}

zv::async::Task<CommandResult> logout(zv::shell::AppHandle, std::shared_ptr<SharedAuth>,
                                      std::shared_ptr<SharedVpn>) {
  co_return not_available("logout");
}

}  // namespace vorlix::commands
