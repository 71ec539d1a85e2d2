// The core as the page meets it, with the pieces update and support tests
// point at their own peers: the updater plug-in trusting the test CA with its
// settings aimed at a release server, the opener's program, and optionally
// the program's real run-event handler (exit with or without the clean-up).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/updater.hpp"
#include "src/app/invoke.hpp"
#include "src/app/lib.hpp"
#include "src/auth/auth.hpp"
#include "src/context/app_context.hpp"
#include "src/context/permissions.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/brand.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "src/support/update.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::context;
using namespace vorlix::auth;
using namespace vorlix::vpn;
using namespace vorlix::app;

struct UpdatePeerOptions {
  std::vector<std::string> endpoints;  // release-manifest addresses
  std::string pubkey;                  // the release key (base64 of the .pub file)
  std::string ca_pem;                  // trusted besides the system's roots
  std::filesystem::path temp_root;     // parent of the installer folders
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  std::string opener_program = "/bin/true";
  bool real_run_events = false;  // the program's own run-event handler
};

class UpdatePeer {
 public:
  explicit UpdatePeer(UpdatePeerOptions o = {}) {
    namespace hl = zv::shell::headless;
    auto builder = hl::make_builder(backend);
    zv::shell::plugins::UpdaterOptions updater;
    updater.download_root = o.temp_root;
    updater.extra_ca_pem = o.ca_pem;
    updater.stall_timeout = o.stall_timeout;
    builder.plugin(zv::shell::plugins::updater(runtime.executor(), std::move(updater)));
    builder.plugin(zv::shell::plugins::opener({.program = o.opener_program}));
    builder.manage(flow).manage(brand).manage(auth).manage(vpn).manage(update_runs);
    builder.setup([](const zv::shell::AppHandle& app) {
      flow::init(app);
      return zv::Status();
    });
    builder.invoke_handler(
        [this](zv::shell::Invoke& call) { return invoke_handler(call, runtime.executor()); });
    auto config = hl::test_config("test.zv.update");
    config.version = std::string(VERSION);
    config.permissions = context::permission_table(
        {"login.zarn.example", "vpn.zarn.example", "releases.zarn.example"});
    config.plugin_settings["updater"] = {{"endpoints", o.endpoints}, {"pubkey", o.pubkey}};
    auto app = builder.build(std::move(config));
    if (!app) throw std::runtime_error(app.error());
    run = std::make_unique<hl::HeadlessRun>(
        std::move(*app), backend,
        o.real_run_events ? zv::shell::RunEventHandler(RunEvents(runtime.executor()))
                          : zv::shell::RunEventHandler());
    backend->wait_running();
    for (const char* event : {"flow:update", "vorlix:state-change"}) {
      auto r = backend->call("plugin:event|listen", {{"event", event}, {"handler", ++handlers_}});
      if (!r.ok) throw std::runtime_error(r.data);
    }
  }

  const zv::shell::AppHandle& app() const { return run->handle(); }

  // Payload texts of the events of this name so far, in order.
  std::vector<std::string> payloads(const std::string& event) {
    backend->sync();
    std::vector<std::string> out;
    for (const auto& e : backend->events())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }

  // Points the VPN manager's pipe client at `socket` (a service run by us).
  void use_service(const std::string& socket) {
    VpnIpcClient::Options options;
    options.pipe.path = socket;
    options.pipe.expected_uid = ::getuid();
    zv::async::block_on([](std::shared_ptr<SharedVpn> v, zv::async::Executor ex,
                           VpnIpcClient::Options opts) -> zv::async::Task<void> {
      auto locked = co_await v->lock();
      locked->ipc = std::make_shared<VpnIpcClient>(std::move(ex), std::move(opts));
    }(vpn, runtime.executor(), std::move(options)));
  }

  // The install command's body on this peer's runtime, as the page's call
  // runs it; none when it has not ended within `limit`.
  std::optional<zv::Result<OrderedJson>> install(std::chrono::milliseconds limit) {
    std::promise<zv::Result<OrderedJson>> done;
    zv::async::spawn(runtime.executor(),
                     [](zv::shell::AppHandle app, std::shared_ptr<SharedVpn> vpn,
                        std::shared_ptr<support::UpdateRuns> runs,
                        std::promise<zv::Result<OrderedJson>>& out) -> zv::async::Task<void> {
                       out.set_value(co_await support::install_update(app, vpn, runs));
                     }(app(), vpn, update_runs, done));
    auto result = done.get_future();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  zv::async::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<BrandConfig> brand =
      std::make_shared<BrandConfig>(load_brand_config_from(EMBEDDED_BRAND_JSON));
  std::shared_ptr<FlowOrchestrator> flow = std::make_shared<FlowOrchestrator>();
  std::shared_ptr<SharedAuth> auth = std::make_shared<SharedAuth>(brand->keycloak, flow);
  std::shared_ptr<SharedVpn> vpn = std::make_shared<SharedVpn>(runtime.executor(), flow);
  std::shared_ptr<support::UpdateRuns> update_runs = std::make_shared<support::UpdateRuns>();
  zv::shell::headless::HeadlessBackend* backend = nullptr;
  std::unique_ptr<zv::shell::headless::HeadlessRun> run;

 private:
  int handlers_ = 0;
};

}  // namespace vorlix::testing
