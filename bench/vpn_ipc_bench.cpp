// Request round trip and throughput of the service pipe, in three layers:
//   echo    a bare Unix-socket echo of a request line (the floor),
//   fake    a bare request/reply through the fake service's protocol, with a
//           plain blocking socket in place of our client (with 8 in flight it
//           sends the requests that follow one read in one write),
//   client  our pipe client with its callers on the runtime, as the commands
//           call it,
// each with 1 and 8 callers, plus the client called through block_on from a
// plain thread (the way the old benchmark and the tests call it).
//
// The servers run in child processes forked before this process starts any
// thread, so the context switches (getrusage) and allocations (counted by
// the operator new below) are those of the calling side alone.
//
//   vpn_ipc_bench [--requests N] [--rounds R] [--only echo,fake,client,block_on]
// Each figure is the median over R rounds; a round makes N requests per
// layer and caller count. Latency percentiles are per request.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "src/pipe/vpn_ipc.hpp"
#include "tools/fake-service/fake_service.hpp"

// ---------------------------------------------------------------------------
// Allocation count of this process. (g++ takes malloc/free inside replaced
// global operators for a mismatch once they are inlined.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using vorlix::pipe::json;
using vorlix::pipe::VpnIpcClient;
using zv::async::Task;
using Clock = std::chrono::steady_clock;

constexpr int kCallers[] = {1, 8};

// ---------------------------------------------------------------------------
// Servers in child processes

struct Child {
  pid_t pid = -1;
  int control = -1;  // closing it ends the child
  void stop() {
    if (pid < 0) return;
    ::close(control);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Runs `serve` in a child that lives until the parent closes the control pipe
// (or dies). `serve` must return once it is ready; it may start threads.
Child fork_server(const std::function<void()>& serve) {
  int ready[2], control[2];
  if (::pipe(ready) != 0 || ::pipe(control) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    ::close(control[1]);
    serve();
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) std::_Exit(1);
    while (::read(control[0], &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  ::close(ready[1]);
  ::close(control[0]);
  char c;
  if (::read(ready[0], &c, 1) != 1) std::abort();
  ::close(ready[0]);
  return Child{pid, control[1]};
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Echoes every byte back, one thread per connection.
void serve_echo(const std::string& path) {
  sockaddr_un addr = address_of(path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::abort();
  }
  std::thread([listener] {
    for (;;) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        char buf[8192];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }).detach();
    }
  }).detach();
}

// ---------------------------------------------------------------------------
// Figures

struct Figures {
  double median_us = 0, p99_us = 0, per_second = 0, switches = 0, allocations = 0;
};

struct Counters {
  std::uint64_t switches = 0, allocations = 0;
  Clock::time_point at;
  static Counters now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {static_cast<std::uint64_t>(u.ru_nvcsw + u.ru_nivcsw),
            g_allocations.load(std::memory_order_relaxed), Clock::now()};
  }
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

Figures figures(const Counters& a, const Counters& b, std::size_t requests,
                std::vector<double>& latencies) {
  Figures f;
  const std::chrono::duration<double> spent = b.at - a.at;
  f.per_second = static_cast<double>(requests) / spent.count();
  f.switches = static_cast<double>(b.switches - a.switches) / static_cast<double>(requests);
  f.allocations =
      static_cast<double>(b.allocations - a.allocations) / static_cast<double>(requests);
  f.median_us = percentile(latencies, 0.5);
  f.p99_us = percentile(latencies, 0.99);
  return f;
}

// ---------------------------------------------------------------------------
// Bare socket callers: `window` requests in flight on one connection.

class LineSocket {
 public:
  explicit LineSocket(const std::string& path) {
    sockaddr_un addr = address_of(path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~LineSocket() { ::close(fd_); }
  void send_line(const std::string& line) {
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      std::abort();
  }
  // Number of complete lines received by this read.
  int read_lines() {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n <= 0) std::abort();
    int lines = 0;
    for (ssize_t i = 0; i < n; ++i) lines += buf_[i] == '\n';
    return lines;
  }

 private:
  int fd_ = -1;
  char buf_[8192];
};

Figures bare(const std::string& path, int window, int requests) {
  LineSocket sock(path);
  std::vector<std::string> lines;
  for (int i = 0; i < requests + window; ++i)
    lines.push_back("{\"cmd\":\"get-status\",\"id\":\"" + std::to_string(i + 1) + "\"}\n");
  std::vector<Clock::time_point> sent(lines.size());
  std::vector<double> latencies;
  latencies.reserve(lines.size());
  // Warm up.
  for (int i = 0; i < 200; ++i) {
    sock.send_line(lines[0]);
    for (int got = 0; got < 1;) got += sock.read_lines();
  }
  const Counters a = Counters::now();
  int next = 0, done = 0;
  for (; next < window; ++next) {
    sent[static_cast<std::size_t>(next)] = Clock::now();
    sock.send_line(lines[static_cast<std::size_t>(next)]);
  }
  std::string out;  // the next requests of one read, sent in one write as a pipelining peer does
  while (done < requests) {
    const int got = sock.read_lines();
    const auto now = Clock::now();
    out.clear();
    for (int k = 0; k < got; ++k, ++done) {
      // Replies come back in order from both servers.
      latencies.push_back(
          std::chrono::duration<double, std::micro>(now - sent[static_cast<std::size_t>(done)])
              .count());
      if (next < requests) {
        sent[static_cast<std::size_t>(next)] = now;
        out += lines[static_cast<std::size_t>(next)];
        ++next;
      }
    }
    if (!out.empty()) sock.send_line(out);
  }
  const Counters b = Counters::now();
  return figures(a, b, static_cast<std::size_t>(done), latencies);
}

// ---------------------------------------------------------------------------
// Our client

struct Latch {
  std::mutex m;
  std::condition_variable cv;
  int left = 0;
  void done() {
    std::lock_guard lock(m);
    if (--left == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return left == 0; });
  }
};

Task<void> caller(VpnIpcClient client, int count, std::vector<double>& latencies, Latch& latch) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto reply = co_await client.send_request("get-status", json::object());
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply) std::abort();
  }
  latch.done();
}

Figures on_runtime(zv::async::Runtime& rt, const VpnIpcClient& client, int callers, int requests) {
  const int per_caller = requests / callers;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(callers));
  for (auto& l : latencies) l.reserve(static_cast<std::size_t>(per_caller));
  {
    Latch warm;
    warm.left = callers;
    std::vector<std::vector<double>> scratch(static_cast<std::size_t>(callers));
    for (auto& l : scratch) l.reserve(200);
    for (int i = 0; i < callers; ++i)
      zv::async::spawn(rt.executor(),
                       caller(client, 200, scratch[static_cast<std::size_t>(i)], warm));
    warm.wait();
  }
  Latch latch;
  latch.left = callers;
  const Counters a = Counters::now();
  for (int i = 0; i < callers; ++i)
    zv::async::spawn(rt.executor(),
                     caller(client, per_caller, latencies[static_cast<std::size_t>(i)], latch));
  latch.wait();
  const Counters b = Counters::now();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return figures(a, b, all.size(), all);
}

Figures through_block_on(const VpnIpcClient& client, int requests) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(requests));
  for (int i = 0; i < 200; ++i)
    (void)zv::async::block_on(client.send_request("get-status", json::object()));
  const Counters a = Counters::now();
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    auto reply = zv::async::block_on(client.send_request("get-status", json::object()));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply) std::abort();
  }
  const Counters b = Counters::now();
  return figures(a, b, latencies.size(), latencies);
}

Figures median_of(std::vector<Figures> runs) {
  auto pick = [&](double Figures::*field) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(r.*field);
    return percentile(v, 0.5);
  };
  return {pick(&Figures::median_us), pick(&Figures::p99_us), pick(&Figures::per_second),
          pick(&Figures::switches), pick(&Figures::allocations)};
}

void print(const char* layer, int callers, const Figures& f) {
  std::printf("%-10s %7d %10.1f %10.1f %12.0f %10.2f %10.1f\n", layer, callers, f.median_us,
              f.p99_us, f.per_second, f.switches, f.allocations);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000, rounds = 5;
  std::string only;  // one layer alone, for a profiler
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  requests = std::max(requests, 8);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rounds = std::max(rounds, 1);

  char tmpl[] = "/tmp/zv-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string echo_path = dir + "/echo.sock";
  const std::string fake_path = dir + "/service.sock";

  // Before this process starts any thread.
  Child echo = fork_server([&] { serve_echo(echo_path); });
  Child fake = fork_server([&] { new zv::fake::FakeService(fake_path); });

  {
    zv::async::Runtime rt;  // the program's runtime, default size
    VpnIpcClient::Options o;
    o.pipe.path = fake_path;
    o.pipe.expected_uid = ::getuid();
    VpnIpcClient client(rt.executor(), o);
    if (!zv::async::block_on(client.connect_pipe()).ok()) std::abort();

    std::printf("%d requests per figure, median of %d rounds; latency in microseconds\n", requests,
                rounds);
    std::printf(
        "peers: echo = a blocking echo thread per connection; fake and client = the fake "
        "service (tools/fake-service, one thread)\n");
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      char load[64] = {};
      if (std::fgets(load, sizeof load, f)) std::printf("load average at start: %s", load);
      std::fclose(f);
    }
    std::printf("%-10s %7s %10s %10s %12s %10s %10s\n", "layer", "callers", "median", "p99",
                "requests/s", "ctxsw/req", "alloc/req");
    double echo_median = 0, fake_median = 0, client_median = 0, client8 = 0;
    for (int callers : kCallers) {
      std::vector<Figures> e, f, c;
      for (int r = 0; r < rounds; ++r) {
        if (only.empty() || only.find("echo") != std::string::npos)
          e.push_back(bare(echo_path, callers, requests));
        if (only.empty() || only.find("fake") != std::string::npos)
          f.push_back(bare(fake_path, callers, requests));
        if (only.empty() || only.find("client") != std::string::npos)
          c.push_back(on_runtime(rt, client, callers, requests));
      }
      const Figures fe = median_of(e), ff = median_of(f), fc = median_of(c);
      print("echo", callers, fe);
      print("fake", callers, ff);
      print("client", callers, fc);
      if (callers == 1) {
        echo_median = fe.median_us;
        fake_median = ff.median_us;
        client_median = fc.median_us;
      } else {
        client8 = fc.per_second;
      }
    }
    std::vector<Figures> b;
    for (int r = 0; r < rounds && (only.empty() || only.find("block_on") != std::string::npos); ++r)
      b.push_back(through_block_on(client, requests / 4));
    print("block_on", 1, median_of(b));
    // The client's own share, in microseconds: a ratio to the echo moves with
    // the machine's floor (it moved eightfold between two machines), the
    // difference is what the client adds.
    std::printf(
        "client round trip, 1 caller: %.1f us above the echo, %.1f us above a plain socket to the "
        "same service (client %.1f, echo %.1f, plain socket %.1f); %.0f requests/s with 8 "
        "callers\n",
        client_median - echo_median, client_median - fake_median, client_median, echo_median,
        fake_median, client8);
    zv::async::block_on(client.close());
  }
  // The fake's child holds a copy of the echo child's control pipe.
  fake.stop();
  echo.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
