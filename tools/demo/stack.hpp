// The demo stack's peers: the OpenID provider (node, tests/peers), the VPN
// service (tools/fake-service) run as this user, the backend, the release
// server and the control endpoint, each on 127.0.0.1 only, and the record
// of what every peer was asked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/tls_server.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace zv::demo_stack {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Binds without SO_REUSEPORT: a port in use fails the bind.
void exclusive_port(httplib::Server& server);

// Every request a peer saw, for GET /log: {"peer","what","status","t"}.
class EventLog {
 public:
  void add(std::string peer, std::string what, json status, json extra = nullptr);
  json all() const;

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex m_;
  std::vector<json> records_;
};

struct Account {
  std::string email, password;
};

// The OpenID provider of tests/peers as a child process. It reads commands
// from its standard input (stop, start, revoke) and ends when that closes, so
// it never outlives the stack; its log lines arrive on its standard output.
class Provider {
 public:
  struct Options {
    fs::path dir;  // cert, key, CA and accounts files; its log goes here
    int port = 0;
    int signed_out_port = 0;  // the plain post-logout page
    std::string realm, client_id, post_logout;
  };
  Provider(Options options, EventLog& log);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  int port() const { return port_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& signed_out_url() const { return signed_out_; }
  pid_t pid() const { return pid_; }
  // Each waits for the provider to confirm; false when it did not in time.
  bool stop_listening();
  bool start_listening();
  bool revoke_sessions();
  bool running() const { return listening_; }

 private:
  bool command(const std::string& cmd);
  void read_output();
  void shutdown();

  Options options_;
  EventLog& log_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  int port_ = 0;
  std::string issuer_, signed_out_;
  std::atomic<bool> listening_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false, ended_ = false;
  std::string ready_error_;
  std::map<std::string, int> acks_;
};

// The fake VPN service as a demo service: connecting, connected and
// tunnel-ready on connect (with auth-pending on, connecting and auth_pending
// first and the tunnel up a few seconds later, as when a server asks for a
// second factor), counters that grow while connected, the loopback gateway
// (a real latency), split DNS, lease, heartbeat, release, disconnect.
class DemoService {
 public:
  DemoService(fs::path socket, std::string update_key, EventLog& log);
  ~DemoService();
  const fs::path& socket() const { return socket_; }
  void start();  // listening again, fresh state
  void kill();   // every connection dropped, no listener
  void set_silent(bool on);
  void set_auth_pending(bool on);
  // The next `cmd` is carried out at once but answered `d` late (its events
  // behind the reply, or at once).
  bool hold_reply(const std::string& cmd, std::chrono::milliseconds d, bool events_too);
  bool running() const;
  struct State;

 private:
  fs::path socket_;
  std::string update_key_;
  EventLog& log_;
  mutable std::mutex m_;
  std::shared_ptr<State> state_;
  std::unique_ptr<zv::fake::FakeService> service_;
  std::shared_ptr<std::atomic<bool>> silent_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> auth_pending_ = std::make_shared<std::atomic<bool>>(false);
  // The installer folders the program handed over ("zarn-update-…"): a real
  // service would install and remove them; the demo's go when it ends.
  struct Handed {
    std::mutex m;
    std::set<fs::path> folders;
  };
  std::shared_ptr<Handed> handed_ = std::make_shared<Handed>();
};

}  // namespace zv::demo_stack

namespace zv::demo_stack {

// The VPN backend over TLS: /api/ccd, /api/config and /api/cert answer only
// a bearer token the provider signed (checked against its key set) with a
// DPoP proof that holds for this very request; /health, /ready, /wan-ip,
// the signed-out page and the demo web application need neither.
class Backend {
 public:
  struct Options {
    const zv::test::TestPki* pki = nullptr;
    int port = 0;
    std::string issuer;     // the provider's, for iss and its key set
    std::string client_id;  // the tokens' azp
    std::string ca_pem;     // to reach the provider's key set
  };
  Backend(Options options, EventLog& log);
  ~Backend();
  int port() const;
  // "https://127.0.0.1" on 443, else with the port.
  std::string base_url() const;
  // The next `count` API answers have this status.
  void fail_next(int status, int count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The release server: the manifest at /vorlix/latest.json offers this very
// version (nothing to update), or with `newer` the next minor one; either way
// with the signed installer at /files/zarn-vorlix-setup.bin.
class Release {
 public:
  struct Options {
    const zv::test::TestPki* pki = nullptr;
    int port = 0;
    bool newer = false;
    std::string installer, signature;  // the newer release's
  };
  Release(Options options, EventLog& log);
  int port() const { return tls_.port(); }
  std::string base_url() const { return tls_.base_url(); }
  std::string manifest_url() const { return base_url() + "/vorlix/latest.json"; }
  const std::string& offered_version() const { return version_; }

 private:
  zv::test::TlsServer tls_;
  std::string version_;
};

// The version after `current`: the next minor one.
std::string next_version(const std::string& current);

}  // namespace zv::demo_stack
