// The core as the page meets it, for tests: the async runtime, the shared
// objects, the real permission table and dispatcher, on the headless shell.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/async.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/opener.hpp"
#include "src/app/invoke.hpp"
#include "src/auth/auth.hpp"
#include "src/commands/preflight.hpp"
#include "src/context/app_context.hpp"
#include "src/context/permissions.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/brand.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "src/support/diagnostics.hpp"
#include "src/support/health.hpp"
#include "src/support/update.hpp"
#include "src/vpn/ccd.hpp"
#include "src/vpn/public_address.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::context;
using namespace vorlix::auth;
using namespace vorlix::vpn;
using namespace vorlix::app;

inline const context::OpenerHosts kTestHosts{"login.zarn.example", "vpn.zarn.example",
                                             "releases.zarn.example"};

struct CorePeerOptions {
  // Stands in for the desktop's URL and folder handler.
  std::string opener_program = "/bin/true";
  std::string product_name = "Test";
  // The support commands' settings and probe client; the build's when absent.
  std::shared_ptr<support::SupportSettingsCell> support_settings;
  std::shared_ptr<support::HealthClient> health;
  // The VPN manager's pipe client (a test's own scripted service) and its
  // durations; the build's pipe and the production durations when absent.
  std::optional<pipe::VpnIpcClient::Options> pipe;
  VpnDurations vpn_durations;
  // The sign-in state's provider and settings; its flow is the core's own.
  KeycloakConfig keycloak;
  AuthOptions auth;
};

class CorePeer {
 public:
  CorePeer() : CorePeer(CorePeerOptions{}) {}
  explicit CorePeer(std::string opener_program)
      : CorePeer(CorePeerOptions{.opener_program = std::move(opener_program)}) {}
  explicit CorePeer(CorePeerOptions options)
      : auth(make_auth(flow, std::move(options.keycloak), std::move(options.auth))),
        ipc(options.pipe ? std::make_shared<pipe::VpnIpcClient>(runtime.executor(), *options.pipe)
                         : std::make_shared<pipe::VpnIpcClient>(runtime.executor())),
        vpn(make_vpn(flow, ipc, options.vpn_durations)) {
    namespace hl = zv::shell::headless;
    if (options.support_settings) support_settings = std::move(options.support_settings);
    if (options.health) health = std::move(options.health);
    auto builder = hl::make_builder(backend);
    builder.plugin(zv::shell::plugins::opener({.program = options.opener_program}));
    builder.manage(flow)
        .manage(preflight_turn)
        .manage(brand)
        .manage(auth)
        .manage(vpn)
        .manage(ccd)
        .manage(wan_ip)
        .manage(telemetry);
    builder.manage(support_settings).manage(health).manage(update_runs);
    builder.setup([](const zv::shell::AppHandle& app) {
      flow::init(app);
      return zv::Status();
    });
    builder.invoke_handler([this](zv::shell::Invoke& call) {
      ++handler_calls;
      return invoke_handler(call, runtime.executor());
    });
    auto config = hl::test_config("test.zv.core");
    config.version = std::string(VERSION);
    config.product_name = options.product_name;
    config.permissions = context::permission_table(kTestHosts);
    auto app = builder.build(std::move(config));
    if (!app) throw std::runtime_error(app.error());
    run = std::make_unique<hl::HeadlessRun>(std::move(*app), backend);
    backend->wait_running();
  }

  // The page subscribes to an event, as its bridge does.
  void listen(const std::string& event) {
    static std::atomic<int> next_id{1};
    auto r = backend->call("plugin:event|listen", {{"event", event}, {"handler", next_id++}});
    if (!r.ok) throw std::runtime_error(r.data);
  }

  // Events of this name the page received so far (payload texts, in order).
  std::vector<std::string> payloads(const std::string& event) {
    backend->sync();
    std::vector<std::string> out;
    for (const auto& e : backend->events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }

  zv::async::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<BrandConfig> brand =
      std::make_shared<BrandConfig>(load_brand_config_from(EMBEDDED_BRAND_JSON));
  // This application's own flows, moved by its managers.
  std::shared_ptr<FlowOrchestrator> flow = std::make_shared<FlowOrchestrator>();
  std::shared_ptr<commands::PreflightTurn> preflight_turn =
      std::make_shared<commands::PreflightTurn>();
  std::shared_ptr<SharedAuth> auth;
  // The VPN manager's pipe client.
  std::shared_ptr<pipe::VpnIpcClient> ipc;
  std::shared_ptr<SharedVpn> vpn;
  // Refused on loopback: a check that reaches for the backend looks no name up.
  std::shared_ptr<CcdClient> ccd =
      std::make_shared<CcdClient>("https://127.0.0.1:1/api/ccd", std::nullopt);
  std::shared_ptr<SharedWanIp> wan_ip = std::make_shared<SharedWanIp>();
  std::shared_ptr<SharedTelemetry> telemetry = std::make_shared<SharedTelemetry>();
  std::shared_ptr<support::SupportSettingsCell> support_settings =
      std::make_shared<support::SupportSettingsCell>();
  std::shared_ptr<support::HealthClient> health = std::make_shared<support::HealthClient>();
  std::shared_ptr<support::UpdateRuns> update_runs = std::make_shared<support::UpdateRuns>();
  std::atomic<int> handler_calls{0};
  zv::shell::headless::HeadlessBackend* backend = nullptr;
  std::unique_ptr<zv::shell::headless::HeadlessRun> run;

 private:
  static std::shared_ptr<SharedAuth> make_auth(std::shared_ptr<FlowOrchestrator> flow,
                                               KeycloakConfig keycloak, AuthOptions options) {
    return std::make_shared<SharedAuth>(std::move(keycloak), std::move(flow), std::move(options));
  }
  static std::shared_ptr<SharedVpn> make_vpn(std::shared_ptr<FlowOrchestrator> flow,
                                             std::shared_ptr<pipe::VpnIpcClient> ipc,
                                             const VpnDurations& durations) {
    VpnManager manager(std::move(flow), std::move(ipc));
    manager.durations = durations;
    return std::make_shared<SharedVpn>(std::move(manager));
  }
};

}  // namespace vorlix::testing

namespace zv::shell {
// Readable replies in test failures.
inline void PrintTo(const CallReply& reply, std::ostream* os) {
  *os << (reply.ok ? "ok " : "error ") << reply.data;
}
}  // namespace zv::shell
