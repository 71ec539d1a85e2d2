// The dashboard's get_stats poll through the page's command channel and the
// dispatcher, beside the bare pipe request it makes, both against the fake
// service: what the command layer adds to one request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/ratio_line.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "tests/common/core_peer.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

using vorlix::pipe::json;
using vorlix::pipe::VpnIpcClient;
using zv::async::block_on;
using zv::async::Task;

// Each benchmark writes its mean microseconds per iteration here. The library may run a benchmark
// several times while it settles the iteration count, and the last run's figure stands.
vorlix::bench::RatioLine g_summary{"get_stats", "dispatcher", "bare pipe request"};

// One core and one connected manager for both benchmarks.
struct Setup {
  // Declared first, since the constructor builds the client on this core's runtime.
  vorlix::testing::CorePeer core;
  std::string dir = vorlix::bench::scratch_dir();
  zv::fake::FakeService fake{dir + "/service.sock"};
  std::shared_ptr<VpnIpcClient> ipc;
  Setup() {
    VpnIpcClient::Options o;
    o.pipe.path = fake.path();
    o.pipe.expected_uid = ::getuid();
    ipc = std::make_shared<VpnIpcClient>(core.runtime.executor(), o);
    if (!block_on(ipc->connect_pipe()).ok()) std::abort();
    // Puts a manager that holds our client straight into Connected, with no connect flow run. Both
    // pointers are parameters, not captures, so they live in the coroutine frame.
    block_on([](std::shared_ptr<vorlix::vpn::SharedVpn> vpn,
                std::shared_ptr<VpnIpcClient> ipc) -> Task<void> {
      auto locked = co_await vpn->lock();
      vorlix::vpn::VpnManager manager(locked->flow, std::move(ipc));
      move_vpn(manager, vorlix::vpn::VpnState::Connected, {});
      *locked = std::move(manager);
    }(core.vpn, ipc));
    // One untimed poll: a failed or "null" reply ends the run before it can be measured.
    auto reply = core.backend->call("get_stats");
    if (!reply.ok || reply.data == "null") std::abort();
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
  static Setup* s = new Setup;  // outlives the benchmarks; tasks may still run at exit
  return *s;
}

void BM_GetStatsThroughDispatcher(benchmark::State& state) {
  Setup& s = setup();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto reply = s.core.backend->call("get_stats");
    benchmark::DoNotOptimize(reply);
  }
  // Wall time over the whole loop: 50,000 us for 1,000 iterations gives 50 us.
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  g_summary.path_us = spent.count() / static_cast<double>(state.iterations());
}
// Real time, because CPU time of the calling thread would miss work done on other threads.
BENCHMARK(BM_GetStatsThroughDispatcher)->UseRealTime();

// The loop sits inside one coroutine, so block_on is entered once per run and its cost is not
// added to each request.
Task<void> requests(VpnIpcClient& client, benchmark::State& state) {
  for (auto _ : state) {
    auto reply = co_await client.send_request("get-stats", json::object());
    benchmark::DoNotOptimize(reply);
  }
}

void BM_GetStatsBarePipeRequest(benchmark::State& state) {
  Setup& s = setup();
  const auto start = std::chrono::steady_clock::now();
  block_on(requests(*s.ipc, state));
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  g_summary.bare_us = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetStatsBarePipeRequest)->UseRealTime();

}  // namespace
