#include "src/commands/misc.hpp"

#include "src/commands/not_available.hpp"

namespace vorlix::commands {

zv::async::Task<CommandResult> get_brand(std::shared_ptr<const BrandConfig> brand) {
  auto text = serialize_brand_config(*brand);
  if (!text.ok()) co_return std::move(text).take_error();
  OrderedJson out = OrderedJson::parse(text.value());
  co_return out;
}

zv::async::Task<CommandResult> get_version(zv::shell::AppHandle app) {
  OrderedJson out = app.version();
  co_return out;
}

zv::async::Task<CommandResult> launch_rdp(std::shared_ptr<SharedAuth>, std::shared_ptr<SharedVpn>,
                                          std::shared_ptr<const BrandConfig>, std::string) {
  co_return not_available("launch_rdp");
}

zv::async::Task<CommandResult> open_external(zv::shell::AppHandle, std::shared_ptr<SharedAuth>,
                                             std::string) {
  co_return not_available("open_external");
}

}  // namespace vorlix::commands
