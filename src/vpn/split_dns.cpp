/*
 * Sends the enable request over the given IPC client and turns the reply into a status, logging
 * either outcome; a refusal keeps the reply's code beside its text.
 */
#include "src/vpn/split_dns.hpp"

#include "base/log.hpp"

namespace vorlix::vpn {

using namespace vorlix::pipe;

zv::async::Task<zv::Status> activate_split_dns(const VpnIpcClient& ipc) {
  auto reply = co_await ipc.enable_split_dns();
  if (reply) {
    zv::log::info("zarn_vorlix_lib::split_dns", "[split_dns] Enabled via service IPC");
    co_return zv::Status{};
  }
  std::string error = reply.failure().text_or("unknown");
  zv::log::warn("zarn_vorlix_lib::split_dns", "[split_dns] Enable failed: {}", error);
  co_return zv::err(std::move(error), reply.code());
}

}  // namespace vorlix::vpn
