// Request round trip and throughput through the pipe client against the fake
// service, beside a bare Unix-socket echo of the same line as the floor.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "src/pipe/vpn_ipc.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

using vorlix::json;
using vorlix::VpnIpcClient;
using zv::async::block_on;
using zv::async::Task;

const std::string kLine = "{\"cmd\":\"get-status\",\"id\":\"1\"}\n";

// Mean time per operation of each benchmark, printed with the ratio at exit.
struct Summary {
  double client_us = 0, echo_us = 0;
  ~Summary() {
    if (client_us > 0 && echo_us > 0) {
      std::printf("round trip: client %.1f us, bare echo %.1f us, ratio %.1f\n", client_us, echo_us,
                  client_us / echo_us);
    }
  }
} g_summary;

std::string temp_dir() {
  char tmpl[] = "/tmp/zv-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

struct ClientSetup {
  zv::async::Runtime rt{{.workers = 2}};
  std::string dir = temp_dir();
  zv::fake::FakeService fake{dir + "/service.sock"};
  VpnIpcClient client;
  ClientSetup() {
    VpnIpcClient::Options o;
    o.pipe.path = fake.path();
    o.pipe.expected_uid = ::getuid();
    client = VpnIpcClient(o);
    if (!block_on(client.connect_pipe()).ok()) std::abort();
  }
  ~ClientSetup() { std::filesystem::remove_all(dir); }
};

Task<void> round_trips(VpnIpcClient& client, benchmark::State& state) {
  for (auto _ : state) {
    auto reply = co_await client.send_request("get-status", json::object());
    benchmark::DoNotOptimize(reply);
  }
}

void BM_ClientRoundTrip(benchmark::State& state) {
  ClientSetup s;
  const auto start = std::chrono::steady_clock::now();
  block_on(round_trips(s.client, state));
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  g_summary.client_us = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientRoundTrip)->UseRealTime();

Task<void> worker(VpnIpcClient client, int count, zv::async::Sender<int> done) {
  for (int i = 0; i < count; ++i) co_await client.send_request("get-status", json::object());
  done.send(count);
}

Task<void> drain(zv::async::Receiver<int>& rx) {
  for (;;) {
    auto done = co_await rx.recv();
    if (!done) break;
  }
}

// Requests per second with several callers sharing the one pipe.
void BM_ClientThroughput(benchmark::State& state) {
  ClientSetup s;
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerCaller = 200;
  for (auto _ : state) {
    auto [tx, rx] = zv::async::channel<int>();
    for (int i = 0; i < callers; ++i) zv::async::spawn(worker(s.client, kPerCaller, tx));
    tx = zv::async::Sender<int>();
    block_on(drain(rx));
  }
  state.SetItemsProcessed(state.iterations() * callers * kPerCaller);
}
BENCHMARK(BM_ClientThroughput)->Arg(1)->Arg(8)->UseRealTime();

// The floor: the same line written to a Unix socket and echoed straight back.
void BM_BareEcho(benchmark::State& state) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/echo.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    std::abort();
  }
  std::thread echo([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[8192];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(c);
  });
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  char buf[8192];
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (::send(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kLine.size()))
      std::abort();
    std::size_t got = 0;
    while (got < kLine.size()) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  g_summary.echo_us = spent.count() / static_cast<double>(state.iterations());
  ::close(fd);
  echo.join();
  ::close(listener);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareEcho)->UseRealTime();

}  // namespace
