// Installing a 64 MiB update from a loopback release server (download,
// signature check, writing the installer and its signature, the hand-over
// to the service) beside a bare libcurl download of the same file into
// memory. Each run is a child process of its own, so its peak memory is its
// own; the figures are the median of the rounds.
//
//   update_install_bench [rounds]    (default 3)
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/support/update.hpp"
#include "tests/common/minisign_tool.hpp"
#include "tests/common/release_server.hpp"
#include "tests/common/update_peer.hpp"
#include "tools/fake-service/fake_service.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 64u << 20;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Child: the bare download. Prints milliseconds.
int bare(const std::string& url, const fs::path& ca) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string body;
  const auto start = Clock::now();
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // libcurl reports CURLE_OK for an HTTP error page too, so the exact size is what shows that the
  // whole installer arrived.
  if (rc != CURLE_OK || body.size() != kSize) return 1;
  std::printf("%.1f\n", ms);
  return 0;
}

// Child: the program's install run up to the service's answer.
int install(const std::string& manifest, const fs::path& work) {
  // The parent has put the key, the CA certificate and the service's socket into the work folder
  // before it starts this child. Building the peer stays outside the clock.
  vorlix::testing::UpdatePeer peer({.endpoints = {manifest},
                                    .pubkey = slurp(work / "pubkey"),
                                    .ca_pem = slurp(work / "ca.pem"),
                                    .temp_root = work / "tmp"});
  peer.use_service((work / "service.sock").string());
  const auto start = Clock::now();
  const auto answer = peer.install(std::chrono::minutes(5));
  if (!answer) return 1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto& r = *answer;
  // The service refuses on purpose: the run ends after the hand-over.
  if (r.ok() || r.error() != "bench") {
    // An accepted install is as much a failure here as a different error: only the refusal text
    // set in main shows that the run reached the service. The message goes to stderr because the
    // parent parses stdout as the figure.
    std::fprintf(stderr, "install: %s\n", r.ok() ? "accepted" : r.error().c_str());
    return 1;
  }
  std::printf("%.1f\n", ms);
  return 0;
}

struct Sample {
  double ms = 0;
  long peak_kib = 0;
};

// Starts this same binary again with args after its name, reads the milliseconds from its stdout
// and takes the peak from wait4. A failed child ends the whole benchmark, so no median is taken
// over missing samples.
Sample run_child(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> owned = args;
  owned.insert(owned.begin(), "/proc/self/exe");
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe");
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  // The parent's own write end is closed by now, otherwise read would never report the end.
  // Reading to the end before waiting also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  struct rusage use {};
  ::wait4(pid, &status, 0, &use);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    std::fprintf(stderr, "child %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return Sample{std::stod(text), use.ru_maxrss};
}

// Time and memory are sorted separately, so the result can join two rounds: (700 ms, 120 KiB),
// (800, 90) and (900, 100) give 800 ms with 100 KiB. An even count takes the upper of the two
// middle values. The list must not be empty.
Sample median(std::vector<Sample> s) {
  std::sort(s.begin(), s.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  Sample m = s[s.size() / 2];
  std::vector<long> peaks;
  for (auto& x : s) peaks.push_back(x.peak_kib);
  std::sort(peaks.begin(), peaks.end());
  m.peak_kib = peaks[peaks.size() / 2];
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--bare") return bare(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "--install") return install(argv[2], argv[3]);
  // At least one round, as median needs a sample; atoi gives 0 for text that is no number, which
  // becomes 1 here.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  char tmpl[] = "/tmp/zv-update-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  fs::create_directories(work / "tmp");

  zv::test::TestPki pki;
  zv::test::MinisignKeys keys;
  std::string bytes(kSize, '\0');
  // A fixed pattern, the same in every run: byte 0 is 0, and byte 1 is 2654435761 >> 13 = 324027
  // cut to its low eight bits, 187.
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  zv::test::ReleaseServer server(pki);
  server.set_manifest(zv::test::release_manifest(
      "0.14.0", server.installer_url(),
      zv::test::base64(keys.sign(bytes, false, zv::test::release_comment("0.14.0")))));
  server.set_installer(bytes, zv::test::ReleaseServer::Body::length, 200, 64 * 1024);
  // Swapping with an empty string releases the 64 MiB, which clear() would not be sure to do. It
  // has to come after the signing and set_installer, which both read the bytes.
  std::string().swap(bytes);
  // Each temporary stream closes at the end of its statement, so both files are complete before a
  // child opens them.
  std::ofstream(work / "ca.pem") << pki.ca_pem();
  std::ofstream(work / "pubkey") << keys.public_base64();
  zv::fake::FakeService service((work / "service.sock").string());
  service.set_action("apply-update", zv::fake::Action::refuse("bench"));

  std::vector<Sample> plain, ours;
  // The two kinds take turns, one child at a time, so that a slow spell of the machine tends to
  // fall on both.
  for (int i = 0; i < rounds; ++i) {
    plain.push_back(run_child({"--bare", server.installer_url(), (work / "ca.pem").string()}));
    ours.push_back(run_child({"--install", server.manifest_url(), work.string()}));
  }
  const Sample p = median(plain), o = median(ours);
  std::printf("64 MiB installer over loopback HTTPS, median of %d rounds\n", rounds);
  std::printf("  bare libcurl download:   %8.1f ms   peak RSS %7.1f MiB\n", p.ms,
              p.peak_kib / 1024.0);
  std::printf("  install_update run:      %8.1f ms   peak RSS %7.1f MiB\n", o.ms,
              o.peak_kib / 1024.0);
  std::printf("  ratio (install / bare):  %8.2f          %7.2f\n", o.ms / p.ms,
              static_cast<double>(o.peak_kib) / static_cast<double>(p.peak_kib));
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
