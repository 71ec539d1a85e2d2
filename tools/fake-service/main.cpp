// The fake VPN service as a program, for the local demo:
//   fake-vpn-service [--socket PATH] [--stale-lease] [--update-key FILE]
// Serves until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/fake-service/fake_service.hpp"

#ifndef ZV_SERVICE_SOCKET
// A build can define its own default path; --socket overrides either.
#define ZV_SERVICE_SOCKET "/run/zarn-vpn/zarn-vpn.sock"
#endif

int main(int argc, char** argv) {
  std::string path = ZV_SERVICE_SOCKET;
  bool stale = false;
  std::string update_key_file;
  for (int i = 1; i < argc; ++i) {
    // An option that lacks its value, such as a final --socket, fails this test and ends in the
    // usage text with exit code 2.
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--stale-lease") == 0) {
      stale = true;
    } else if (std::strcmp(argv[i], "--update-key") == 0 && i + 1 < argc) {
      update_key_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--socket PATH] [--stale-lease] [--update-key FILE]\n",
                   argv[0]);
      return 2;
    }
  }

  // Threads inherit the mask of the thread that starts them. Were the signals left unblocked,
  // their default action would end the process before sigwait could take them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the service thread starts

  std::error_code ec;
  // An error here is not reported by itself; if the socket then can't be bound, the constructor's
  // exception is.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  try {
    zv::fake::FakeService service(path);
    service.set_stale_lease(stale);
    // Without a key, the built-in apply-update refuses every installer.
    if (!update_key_file.empty()) {
      std::ifstream in(update_key_file);
      std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      service.set_update_key(std::move(key));
    }
    std::fprintf(stderr, "[fake-service] listening on %s\n", path.c_str());
    int sig = 0;
    // Once a signal arrives, leaving the block destroys the service before main returns 0.
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[fake-service] cannot serve %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  return 0;
}
