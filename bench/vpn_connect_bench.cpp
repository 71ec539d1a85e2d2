// The connect command in backend mode (route push, profile, certificate,
// lease, connect request) against the fake backend and the fake service,
// beside the same HTTPS and pipe requests made directly: what the sequence
// adds to its requests. Binds 127.0.16.30:443, so it needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/ratio_line.hpp"
#include "src/auth/dpop.hpp"
#include "src/commands/vpn.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/flow.hpp"
#include "src/vpn/ccd.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/vpn/connect/backend.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

using vorlix::pipe::json;
using vorlix::pipe::VpnIpcClient;
using zv::async::block_on;
using zv::async::Task;

constexpr const char* kHost = "127.0.16.30";

// Prints from its destructor at program end, and only if both benchmarks have filled in their
// figure, so a filter that picks one of them prints no line. 2600 us against 2000 us gives ratio
// 1.30.
vorlix::bench::RatioLine g_summary{"vpn_connect", "command", "direct requests"};

// Member order matters: the service's socket lies in the scratch folder, and the backend is built
// from pki. Both benchmarks go through the same ipc and ccd clients, so the comparison is about
// the sequence around the requests and not the transport.
struct Setup {
  vorlix::testing::CorePeer core;
  std::string dir = vorlix::bench::scratch_dir();
  zv::fake::FakeService fake{dir + "/service.sock"};
  zv::test::TestPki pki{{kHost}};
  vorlix::testing::FakeBackend backend{pki, kHost};
  std::shared_ptr<VpnIpcClient> ipc;
  std::shared_ptr<const vorlix::vpn::CcdClient> ccd;
  std::shared_ptr<const vorlix::state::BrandConfig> brand;
  Setup() {
    backend.script("/api/config", {200, R"({"ok":true,"config":"client\nremote x\n"})"});
    backend.script("/api/cert", {200, R"({"cert":"C","key":"K"})"});
    fake.set_action("connect", zv::fake::Action::ok());
    ccd = std::make_shared<vorlix::vpn::CcdClient>(
        backend.url("/api/ccd"), backend.url("/api/config"),
        vorlix::vpn::CcdClientOptions{std::chrono::seconds(5), std::chrono::seconds(15),
                                      pki.ca_pem()});
    auto b = std::make_shared<vorlix::state::BrandConfig>(*core.brand);
    b->vpn.mode = "backend";
    brand = b;
    VpnIpcClient::Options o;
    o.pipe.path = fake.path();
    o.pipe.expected_uid = ::getuid();
    ipc = std::make_shared<VpnIpcClient>(core.runtime.executor(), o);
    block_on([](Setup* s) -> Task<void> {
      {
        // The inner block lets go of the auth lock before the VPN lock is taken, so this coroutine
        // never holds both.
        auto locked = co_await s->core.auth->lock();
        vorlix::state::UserInfo user;
        user.email = "anna@example.com";
        user.groups = {"vpn-access"};
        locked->user = user;
        locked->access_token = "tok-bench";
      }
      auto locked = co_await s->core.vpn->lock();
      vorlix::vpn::VpnManager manager(s->core.flow, s->ipc);
      manager.wan_ip_url = "https://127.0.0.1:1/wan-ip";  // refused at once
      *locked = std::move(manager);
    }(this));
  }
  ~Setup() { std::filesystem::remove_all(dir); }

  // Back to disconnected for the next connect.
  void reset() {
    // The manager and the flow each keep a connection state, and both have to be brought back
    // before the next connect. The watchdog is stopped first, under the same lock as the manager's
    // change.
    block_on([](std::shared_ptr<vorlix::vpn::SharedVpn> vpn) -> Task<void> {
      auto locked = co_await vpn->lock();
      vorlix::vpn::abort_connect_watchdog(locked);
      move_vpn(*locked, vorlix::vpn::VpnState::Disconnected, {});
    }(core.vpn));
    auto& flow = *core.flow;
    flow.transition_vpn(vorlix::state::vpn_flow::Error{"reset"});
    flow.transition_vpn(vorlix::state::vpn_flow::Disconnected{});
  }
};

Setup& setup() {
  static Setup* s = new Setup;  // outlives the benchmarks; tasks may still run at exit
  return *s;
}

// The library may call this several times while it looks for an iteration count; each call
// overwrites path_us, so the last one's mean is printed. The time is added to spent before reset
// runs, and PauseTiming keeps reset out of the library's own figure too.
void BM_VpnConnectCommand(benchmark::State& state) {
  Setup& s = setup();
  std::chrono::duration<double, std::micro> spent{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r =
        block_on(vorlix::commands::vpn_connect(s.core.run->handle(), s.core.auth, s.core.vpn, s.ccd,
                                               s.brand, s.core.wan_ip, s.core.telemetry));
    spent += std::chrono::steady_clock::now() - start;
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  if (state.iterations() > 0) g_summary.path_us = spent.count() / double(state.iterations());
}
// Wall-clock time is used because the calling thread's CPU time would leave out the waiting for
// replies.
BENCHMARK(BM_VpnConnectCommand)->UseRealTime();

// A DPoP proof is bound to one method and URL, so each request needs headers of its own. The token
// is the same text that Setup stores for the command.
zv::http::Request signed_request(zv::http::Request r) {
  auto h = vorlix::auth::build_auth_headers(r.method, r.url, "tok-bench").value();
  r.header("Authorization", h.authorization);
  r.header("DPoP", h.dpop);
  if (r.method == "POST") r.body = std::string();
  return r;
}

// Awaits each request before starting the next. The replies are not read: the certificate, key and
// profile passed to the pipe are literals that match the backend's scripted answers, apart from
// the profile's final line break.
Task<void> direct(Setup& s) {
  using zv::http::Request;
  co_await vorlix::vpn::send_on_pool(s.ccd->http_client,
                                     signed_request(Request::post(s.backend.url("/api/ccd"))));
  co_await vorlix::vpn::send_on_pool(s.ccd->http_client,
                                     signed_request(Request::get(s.backend.url("/api/config"))));
  co_await vorlix::vpn::send_on_pool(s.ccd->http_client,
                                     signed_request(Request::post(s.backend.url("/api/cert"))));
  co_await s.ipc->connect_pipe();
  co_await s.ipc->send_client_cert("C", "K", "");
  co_await s.ipc->send_hello();
  co_await s.ipc->request_connect("client\nremote x");
}

// Nothing is reset between rounds, so one pair of clock readings around the loop is enough: 500
// rounds in 1000000 us give 2000 us each.
void BM_SameRequestsDirect(benchmark::State& state) {
  Setup& s = setup();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) block_on(direct(s));
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  g_summary.bare_us = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SameRequestsDirect)->UseRealTime();

}  // namespace
