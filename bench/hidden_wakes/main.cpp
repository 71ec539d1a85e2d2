// What the core does on its own while connected and left alone (the window
// hidden in the tray): the lease heartbeat and the telemetry task of one
// connection, against the fake service in a child process, with the
// program's runtime and the real ICMP probe of the tunnel's next hop
// (127.0.0.1 here). It counts the context switches of every thread of this
// process (each one a wake-up of a sleeping thread, or a preemption) over
// the sampled minutes and prints them per minute, by thread, beside how many
// heartbeats and samples the service saw in that time, so that fewer
// wake-ups can be told from less work.
//
//   hidden_wakes_bench [--seconds S]     (default 120; the first 12 s are not counted)
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/async.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/flow.hpp"
#include "src/vpn/telemetry.hpp"
#include "src/vpn/vpn.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

using namespace vorlix;

// Context switches (voluntary + involuntary) of each thread, by thread id.
std::map<std::string, std::pair<std::string, long>> switches() {
  std::map<std::string, std::pair<std::string, long>> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string name;
    long total = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::atol(line.c_str() + line.find(':') + 1);
    }
    out[e->d_name] = {name, total};
  }
  ::closedir(dir);
  return out;
}

// Requests of `cmd` the service has seen since `from`.
std::size_t seen(const zv::fake::FakeService& service, const char* cmd,
                 std::chrono::steady_clock::time_point from) {
  std::size_t n = 0;
  for (const auto& r : service.received()) {
    if (r.at >= from && r.line.find(std::string("\"cmd\":\"") + cmd + "\"") != std::string::npos)
      ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(30, std::atoi(argv[i + 1]));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/zv-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The service runs in this process, on its own thread, whose wake-ups are
  // left out of the count (they are the service's, one per request).
  zv::fake::FakeService service(dir + "/service.sock");
  const auto service_threads = switches();

  zv::async::Runtime runtime;  // the program's, default size
  pipe::VpnIpcClient::Options o;
  o.pipe.path = service.path();
  o.pipe.expected_uid = ::getuid();
  auto ipc = std::make_shared<pipe::VpnIpcClient>(runtime.executor(), o);
  auto flow = std::make_shared<state::FlowOrchestrator>();
  auto vpn = std::make_shared<vpn::SharedVpn>(flow, ipc);
  auto wan_ip = std::make_shared<vpn::SharedWanIp>();
  auto telemetry = std::make_shared<vpn::SharedTelemetry>();
  auto [stop_tx, stop_rx] = zv::async::oneshot<std::monostate>();
  const zv::shell::AppHandle app;  // no window: the events go nowhere

  auto start = [](std::shared_ptr<pipe::VpnIpcClient> ipc,
                  std::shared_ptr<vpn::SharedVpn> vpn) -> zv::async::Task<bool> {
    if (!co_await ipc->connect_pipe()) co_return false;
    auto hello = co_await ipc->send_hello();  // takes the lease, starts the heartbeat
    if (!hello) co_return false;
    auto locked = co_await vpn->lock();
    move_vpn(*locked, vpn::VpnState::Connected, {});
    co_return true;
  };
  if (!zv::async::block_on(start(ipc, vpn))) {
    std::fprintf(stderr, "the fake service did not give a lease\n");
    return 1;
  }
  zv::async::spawn(runtime.executor(),
                   vpn::telemetry_task(app, vpn, ipc, wan_ip, telemetry, std::move(stop_rx)));

  constexpr int kWarmUp = 12;
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUp));
  const auto from = std::chrono::steady_clock::now();
  const auto before = switches();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - kWarmUp));
  const auto after = switches();
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count() / 60;

  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average at the end: %s", load);
    std::fclose(f);
  }
  std::printf(
      "connected and left alone for %.1f min: heartbeats %.1f, telemetry samples %.1f a minute\n",
      minutes, seen(service, "heartbeat", from) / minutes,
      seen(service, "get-connection-info", from) / minutes);
  std::map<std::string, double> by_name;
  double total = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& [tid, entry] : after) {
    if (tid == self || service_threads.count(tid)) continue;  // the sampler, the service
    auto was = before.find(tid);
    const long n = entry.second - (was == before.end() ? 0 : was->second.second);
    by_name[entry.first] += n / minutes;
    total += n / minutes;
  }
  std::printf("wake-ups of the runtime's threads per minute: %.1f (", total);
  bool first = true;
  for (const auto& [name, n] : by_name) {
    std::printf("%s%s %.1f", first ? "" : ", ", name.c_str(), n);
    first = false;
  }
  std::printf(")\n");

  stop_tx.send({});
  zv::async::block_on(ipc->close());
  std::filesystem::remove_all(dir);
  return 0;
}
