/*
 * Gathers the facts for the preflight screen and turns them into pass or fail entries with a
 * detail text. Group membership and token come from the auth state; the local service and the
 * backend are then probed at the same time. The routes and profile entries are derived from these
 * facts without further requests, and a probe that reports failure becomes a failed entry, not an
 * error.
 */
#include "src/vpn/preflight.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>
#include <utility>

#include "base/log.hpp"

namespace vorlix::vpn {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
namespace {
constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::preflight";
}

OrderedJson preflight_item_json(const PreflightItem& item) {
  OrderedJson o = OrderedJson::object();
  o["label"] = item.label;
  o["status"] = item.status;
  if (item.detail) o["detail"] = *item.detail;
  return o;
}

PreflightItem make_check_result(std::string label, bool ok, std::string pass_detail,
                                std::string fail_detail) {
  return PreflightItem{std::move(label), ok ? "pass" : "fail",
                       ok ? std::move(pass_detail) : std::move(fail_detail)};
}

std::vector<CheckResult> to_flow_check_results(const std::vector<PreflightItem>& items) {
  std::vector<CheckResult> out;
  out.reserve(items.size());
  // Anything but "pass" becomes false, so an unknown status counts as a failure.
  for (const auto& i : items) out.push_back(CheckResult{i.label, i.status == "pass", i.detail});
  return out;
}

zv::async::Task<bool> check_service_pipe(std::shared_ptr<VpnIpcClient> ipc) {
  if (!co_await ipc->is_connected()) {
    if (!co_await ipc->connect_pipe()) co_return false;
  }
  // The reply itself, not get_status(): a refusal must not count as a
  // service that answered, even one that names a state.
  auto reply = co_await ipc->send_request("get-status", json::object());
  if (!reply) co_return false;
  // A reply without a state passes, since the default "disconnected" is not empty; only a state
  // given as empty text fails.
  co_return !reply->state.value_or("disconnected").empty();
}

zv::async::Task<std::vector<PreflightItem>> run_preflight_checks(
    std::shared_ptr<SharedAuth> auth, std::shared_ptr<SharedVpn> vpn,
    std::shared_ptr<const CcdClient> ccd, std::shared_ptr<const BrandConfig> brand) {
  zv::log::info(kTarget, "[preflight] Running checks");
  bool access = false;
  bool token = false;
  {
    // Both facts are read under one lock, so they belong to the same moment. Without a user,
    // access stays false.
    auto locked = co_await auth->lock();
    if (locked->user) {
      const auto& groups = locked->user->groups;
      access = std::find(groups.begin(), groups.end(), "vpn-access") != groups.end();
    }
    token = locked->access_token.has_value();
  }
  std::vector<PreflightItem> items;
  items.push_back(
      make_check_result("VPN-Berechtigung", access, "vpn-access Gruppe", "Keine Berechtigung"));

  std::shared_ptr<VpnIpcClient> ipc;
  {
    auto locked = co_await vpn->lock();
    ipc = locked->ipc;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // Empty text means healthy. The leading "!" keeps a failure with an empty error message from
  // looking like success. The client is a parameter, not a capture, so the coroutine itself holds
  // it while suspended.
  auto probe = [](std::shared_ptr<const CcdClient> c) -> zv::async::Task<std::string> {
    zv::Status st = co_await check_ccd_health(*c);
    co_return st ? std::string() : "!" + st.error();
  };
  // Runs both at once and waits for both; a service that answers false does not cut the backend
  // probe short.
  auto both = co_await (check_service_pipe(ipc) && probe(ccd));
  const bool service = std::get<0>(both);
  const std::string& probe_text = std::get<1>(both);
  const bool server = probe_text.empty();

  items.push_back(make_check_result("VPN-Dienst", service, "Bereit", "Dienst nicht erreichbar"));
  // substr(1) removes the "!" mark; on the empty text of a healthy server it would throw, hence
  // the test before it.
  items.push_back(make_check_result("VPN-Server", server, "Erreichbar",
                                    server ? "" : "Nicht erreichbar: " + probe_text.substr(1)));
  // The detail names the first missing condition: permission, then server, then token. With access
  // and server but no token it reads "Nicht authentifiziert".
  items.push_back(make_check_result("VPN-Routen", server && access && token, "Bereit",
                                    !access   ? "Berechtigung fehlt"
                                    : !server ? "Server offline"
                                              : "Nicht authentifiziert"));
  if (brand->vpn.mode == "backend") {
    // The server is named first here: with neither server nor access this entry says "Server
    // offline", the routes entry "Berechtigung fehlt".
    items.push_back(make_check_result("VPN-Konfiguration", server && access, "Verfügbar",
                                      !server ? "Server offline" : "Berechtigung fehlt"));
  }
  const auto passed = std::count_if(items.begin(), items.end(),
                                    [](const PreflightItem& i) { return i.status == "pass"; });
  zv::log::info(kTarget, "[preflight] {}/{} passed", passed, items.size());
  co_return items;
}

}  // namespace vorlix::vpn
