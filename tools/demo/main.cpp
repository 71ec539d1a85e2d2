// The local demo stack: every peer of the demo deployment on 127.0.0.1, with
// a run-time CA that only a demo build of the program trusts (made at the
// first start, kept in DIR while it is valid).
//
//   zv-demo-stack [--state-dir DIR] [--newer-release] [--quiet] [--any-ports]
//
// DIR (default: zarn-vorlix-demo in the user's runtime folder, the one the
// demo build reads) holds ca.pem, the peers' tls-cert.pem and tls-key.pem
// (kept from start to start while valid), minisign.pub, the service socket,
// stack.json, stack.log and provider.log; one stack at a time owns it.
// --any-ports puts every peer on a port the system picks (tests; a program
// built for the demo deployment expects the fixed ones). Prints where every
// peer listens, the demo account and the fingerprints of the peers'
// certificate and of the CA, then "demo stack ready"; runs until SIGTERM or
// SIGINT and then stops every peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/demo_runtime.hpp"
#include "shell/plugins/updater.hpp"
#include "tools/demo/stack.hpp"

extern char** environ;

namespace ds = zv::demo_stack;
using ds::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

struct Options {
  fs::path dir;
  bool newer_release = false;
  bool quiet = false;
  bool any_ports = false;
};

[[noreturn]] void fail(const std::string& what, int code = 1) {
  std::fprintf(stderr, "zv-demo-stack: %s\n", what.c_str());
  std::exit(code);
}

void write_private(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) fail("cannot write " + path.string());
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of this user closed to everyone else, made when missing.
void private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    fail(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
}

// The run-time CA and the peers' certificate and key, kept in DIR so that a
// browser told once to accept the sign-in page's certificate is not asked
// again at the next start. The CA's own key is never written: the CA
// certifies nothing after its first start.
constexpr const char* kCertFile = "tls-cert.pem";
constexpr const char* kKeyFile = "tls-key.pem";
const std::set<std::string>& kept_certificate_files() {
  static const std::set<std::string> names{std::string(zv::demo::kCaFile), kCertFile, kKeyFile};
  return names;
}

// A stored certificate serves a start only with this much validity left.
constexpr long kCertificateMargin = 3600;

bool valid_for(X509* cert, long seconds) {
  std::time_t later = std::time(nullptr) + seconds;
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
         X509_cmp_time(X509_get0_notAfter(cert), &later) > 0;
}

// The certificates a stack left in DIR while they hold for a while yet and
// fit together; else new ones, written there.
std::unique_ptr<zv::test::TestPki> certificates_in(const fs::path& dir) {
  const fs::path ca = dir / zv::demo::kCaFile, cert = dir / kCertFile, key = dir / kKeyFile;
  std::error_code ec;
  if (fs::is_regular_file(ca, ec) && fs::is_regular_file(cert, ec) &&
      fs::is_regular_file(key, ec)) {
    try {
      auto kept =
          std::make_unique<zv::test::TestPki>(read_text(ca), read_text(cert), read_text(key));
      if (valid_for(kept->ca(), kCertificateMargin) && valid_for(kept->cert(), kCertificateMargin))
        return kept;
    } catch (const std::exception&) {
      // Damaged or not of one kind: made anew below.
    }
  }
  auto made = std::make_unique<zv::test::TestPki>();
  write_private(ca, made->ca_pem(), 0644);
  write_private(cert, made->cert_pem(), 0644);
  write_private(key, made->key_pem());
  return made;
}

// Holds DIR for this process: a lock file (free again once the owner has
// died, however it died) and the owner's pid beside it.
int own_state_dir(const fs::path& dir) {
  const fs::path lock = dir / "stack.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open " + lock.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string pid = read_text(dir / "stack.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    fail("another demo stack" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
             " is running in " + dir.string() + "; end it first (Ctrl-C in its terminal, or kill " +
             (pid.empty() ? std::string("it") : pid) + ")",
         3);
  }
  // What a dead stack left behind goes, but for the certificates, which
  // serve again while they are valid.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path name = entry.path().filename();
    if (name != "stack.lock" && !kept_certificate_files().count(name.string()))
      fs::remove_all(entry.path(), ec);
  }
  write_private(dir / "stack.pid", std::to_string(::getpid()) + "\n");
  return fd;
}

// Waits a little for a port that a just-ended stack's peer may still hold.
void wait_port_free(int port) {
  if (port == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int e = errno;
    ::close(fd);
    if (rc == 0) return;
    if (e == EACCES) {
      fail("cannot listen on 127.0.0.1:" + std::to_string(port) +
           ": ports below 1024 need root or a lower net.ipv4.ip_unprivileged_port_start (sudo "
           "sysctl "
           "-w net.ipv4.ip_unprivileged_port_start=" +
           std::to_string(port) + ")");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("127.0.0.1:" + std::to_string(port) + " is in use by another program (" +
           std::strerror(e) + "); the demo deployment needs it");
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::string sha256_fingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  X509_free(cert);
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

bool run_minisign(std::vector<std::string> args) {
  args.insert(args.begin(), kMinisign);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kMinisign, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A password for this start only: 16 characters of base64url.
std::string random_password() {
  auto bytes = zv::crypto::random_bytes(12);
  if (!bytes) fail("no random bytes: " + bytes.error());
  return zv::base64url_encode(*bytes);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--state-dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (a == "--newer-release") {
      o.newer_release = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--any-ports") {
      o.any_ports = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--state-dir DIR] [--newer-release] [--quiet] [--any-ports]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.dir.empty()) {
    o.dir = zv::demo::expected_folder();
    if (o.dir.empty()) fail("no runtime folder to place the demo stack in; give --state-dir");
    private_folder(o.dir.parent_path());
  }
  o.dir = fs::absolute(o.dir);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  const Options opt = parse(argc, argv);
  // The stop signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  private_folder(opt.dir);
  const int lock_fd = own_state_dir(opt.dir);
  (void)lock_fd;  // held until the process ends
  const fs::path& dir = opt.dir;
  std::FILE* stack_log = std::fopen((dir / "stack.log").c_str(), "a");
  auto note = [&](const std::string& line) {
    if (stack_log) {
      std::fprintf(stack_log, "%s\n", line.c_str());
      std::fflush(stack_log);
    }
  };
  const int idp_port = opt.any_ports ? 0 : ZV_DEMO_IDP_PORT;
  const int backend_port = opt.any_ports ? 0 : ZV_DEMO_BACKEND_PORT;
  const int release_port = opt.any_ports ? 0 : ZV_DEMO_RELEASE_PORT;
  const int control_port = opt.any_ports ? 0 : ZV_DEMO_CONTROL_PORT;
  const int signed_out_port = opt.any_ports ? 0 : ZV_DEMO_SIGNED_OUT_PORT;
  for (int port : {idp_port, backend_port, release_port, control_port, signed_out_port}) {
    wait_port_free(port);
  }

  ds::EventLog log;
  // The run-time CA and the certificate of every TLS peer, those of the last
  // start while they are valid; the CA's key never leaves the process that
  // made it, the peers' key stays private to this user.
  const std::unique_ptr<zv::test::TestPki> pki_held = certificates_in(dir);
  const zv::test::TestPki& pki = *pki_held;
  const std::string ca_sha256 = sha256_fingerprint(pki.ca_pem());
  // What a browser's certificate viewer shows first: the peers' own
  // certificate, which the CA above issued.
  const std::string cert_sha256 = sha256_fingerprint(pki.cert_pem());

  // The updater's key for this start, and the newer release signed with it.
  const fs::path key_dir = dir / "release-key";
  private_folder(key_dir);
  if (!run_minisign({"-G", "-W", "-p", (dir / zv::demo::kUpdaterKeyFile).string(), "-s",
                     (key_dir / "minisign.key").string()}))
    fail("minisign -G failed (is the minisign package installed?)");
  const std::string newer = ds::next_version(ZV_APP_VERSION);
  const std::string installer = "ZARN Vorlix demo installer " + newer + "\n";
  write_private(key_dir / "setup.bin", installer);
  if (!run_minisign({"-S", "-s", (key_dir / "minisign.key").string(), "-m",
                     (key_dir / "setup.bin").string(), "-x", (key_dir / "setup.bin.sig").string(),
                     // The signed comment names the release, as the release pipeline's does.
                     "-t",
                     "zarn-vorlix " + newer + " " + zv::shell::plugins::default_update_target()}))
    fail("minisign -S failed");
  const std::string signature = read_text(key_dir / "setup.bin.sig");
  fs::remove_all(key_dir);  // the secret key is no longer needed
  const std::string update_key = read_text(dir / zv::demo::kUpdaterKeyFile);

  // The demo account, with the claims the dashboard shows cards for.
  const ds::Account account{"demo@vorlix.test", random_password()};
  write_private(dir / "accounts.json",
                json{{"demo",
                      {{"email", account.email},
                       {"password", account.password},
                       {"name", "Demo Nutzer"},
                       {"groups", {"vpn-access"}},
                       {"rdpservers", {"127.0.0.1"}},
                       {"webapps",
                        {"https://127.0.0.1" +
                         std::string(backend_port == 443 || backend_port == 0
                                         ? ""
                                         : ":" + std::to_string(backend_port)) +
                         "/apps/wiki"}},
                       {"sshservers", json::array()}}}}
                    .dump());

  std::unique_ptr<ds::Provider> provider;
  std::unique_ptr<ds::Backend> backend;
  std::unique_ptr<ds::Release> release;
  std::unique_ptr<ds::DemoService> service;
  httplib::Server control;
  std::thread control_thread;
  try {
    provider = std::make_unique<ds::Provider>(
        ds::Provider::Options{dir, idp_port, signed_out_port, ZV_DEMO_REALM, ZV_DEMO_CLIENT_ID,
                              ZV_DEMO_POST_LOGOUT},
        log);
    backend =
        std::make_unique<ds::Backend>(ds::Backend::Options{&pki, backend_port, provider->issuer(),
                                                           ZV_DEMO_CLIENT_ID, pki.ca_pem()},
                                      log);
    release = std::make_unique<ds::Release>(
        ds::Release::Options{&pki, release_port, opt.newer_release, installer, signature}, log);
    service = std::make_unique<ds::DemoService>(dir / zv::demo::kServiceSocket, update_key, log);
  } catch (const std::exception& e) {
    fail(std::string("cannot start the demo stack: ") + e.what());
  }

  // The control endpoint for tests and for trying faults by hand: plain
  // HTTP, loopback only. Every switch takes its arguments from the query and
  // answers one line of JSON, a refusal with its reason; every answer ends
  // with a line feed, so that a shell prompt after curl starts on a line of
  // its own.
  auto answer = [](httplib::Response& res, int status, const std::string& error = {}) {
    res.status = status;
    res.set_content(
        (error.empty() ? json{{"ok", true}} : json{{"ok", false}, {"error", error}}).dump() + "\n",
        "application/json");
  };
  auto ok = [&](httplib::Response& res, bool done) {
    answer(res, done ? 200 : 500, done ? std::string() : "the peer did not confirm");
  };
  auto refuse = [&](httplib::Response& res, const std::string& reason) {
    answer(res, 400, reason);
  };
  std::map<std::string, httplib::Server::Handler> switches;
  switches["/service/kill"] = [&](const httplib::Request&, httplib::Response& res) {
    service->kill();
    ok(res, true);
  };
  switches["/service/start"] = [&](const httplib::Request&, httplib::Response& res) {
    service->set_silent(false);
    service->start();
    ok(res, true);
  };
  switches["/service/silent"] = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string on = req.get_param_value("on");
    if (on != "0" && on != "1") return refuse(res, "on must be 1 or 0");
    service->set_silent(on == "1");
    ok(res, true);
  };
  switches["/service/auth-pending"] = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string on = req.get_param_value("on");
    if (on != "0" && on != "1") return refuse(res, "on must be 1 or 0");
    service->set_auth_pending(on == "1");
    ok(res, true);
  };
  // A service busy past the client's reply time-out: the next `cmd` is
  // carried out at once, its reply comes `ms` late, its events behind the
  // reply (events=with-reply) or at once (events=at-once).
  switches["/service/hold-reply"] = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string cmd = req.get_param_value("cmd");
    const int ms = std::atoi(req.get_param_value("ms").c_str());
    const std::string events = req.get_param_value("events");
    if (cmd.empty() || ms <= 0 || (events != "with-reply" && events != "at-once"))
      return refuse(res, "cmd, ms > 0 and events=with-reply or at-once");
    ok(res, service->hold_reply(cmd, std::chrono::milliseconds(ms), events == "with-reply"));
  };
  switches["/provider/stop"] = [&](const httplib::Request&, httplib::Response& res) {
    ok(res, provider->stop_listening());
  };
  switches["/provider/start"] = [&](const httplib::Request&, httplib::Response& res) {
    ok(res, provider->start_listening());
  };
  switches["/provider/revoke"] = [&](const httplib::Request&, httplib::Response& res) {
    ok(res, provider->revoke_sessions());
  };
  switches["/backend/fail"] = [&](const httplib::Request& req, httplib::Response& res) {
    const int status = std::atoi(req.get_param_value("status").c_str());
    const std::string count_text = req.get_param_value("count");
    const int count = count_text.empty() ? 1 : std::atoi(count_text.c_str());
    if (status < 400 || status > 599 || count < 0)
      return refuse(res, "status 400..599, count >= 0");
    backend->fail_next(status, count);
    ok(res, true);
  };
  for (const auto& [path, handler] : switches) control.Post(path, handler);
  control.Get("/log", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(log.all().dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                    "application/json");
  });
  // A POST with neither Content-Length nor Transfer-Encoding has no body
  // (curl -X POST sends one so); the server would wait for the connection to
  // end before routing it, so such a switch is answered here.
  control.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST" || req.has_header("Content-Length") ||
        req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    if (auto it = switches.find(req.path); it != switches.end()) {
      it->second(req, res);
    } else {
      answer(res, 404, "no such switch: POST " + req.path);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  control.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string reason = res.status == 404
                                   ? "no such switch: " + req.method + " " + req.path
                                   : "bad request (" + std::to_string(res.status) + ")";
    answer(res, res.status, reason);
  });
  ds::exclusive_port(control);
  const int bound = control_port == 0
                        ? control.bind_to_any_port("127.0.0.1")
                        : (control.bind_to_port("127.0.0.1", control_port) ? control_port : -1);
  if (bound <= 0) fail("cannot listen on 127.0.0.1:" + std::to_string(control_port) + " (control)");
  control_thread = std::thread([&] { control.listen_after_bind(); });

  const std::string idp = provider->issuer();
  const std::string backend_url = backend->base_url();
  const std::string control_url = "http://127.0.0.1:" + std::to_string(bound);
  const std::string socket = (dir / zv::demo::kServiceSocket).string();
  const json health = {idp + "/.well-known/openid-configuration", backend_url + "/health",
                       backend_url + "/ready", release->manifest_url()};
  const json stack = {
      {"pid", ::getpid()},
      {"ca", (dir / zv::demo::kCaFile).string()},
      {"caSha256", ca_sha256},
      {"certSha256", cert_sha256},
      {"account", {{"email", account.email}, {"password", account.password}}},
      {"release", {{"version", release->offered_version()}, {"newer", opt.newer_release}}},
      {"peers",
       {{"identityProvider", idp},
        {"backend", backend_url},
        {"release", release->manifest_url()},
        {"images", release->base_url()},
        {"signedOut", provider->signed_out_url()},
        {"health", health},
        {"service", socket},
        {"control", control_url}}}};
  // Written whole under a temporary name, so a reader never sees half of it.
  write_private(dir / "stack.json.tmp", stack.dump(2) + "\n");
  fs::rename(dir / "stack.json.tmp", dir / "stack.json");

  // The terminal shows the password; the stack's own log file does not.
  auto summary_with = [&](const std::string& password) {
    std::ostringstream summary;
    summary
        << "ZARN Vorlix demo stack (state in " << dir.string() << ")\n"
        << "  OpenID provider  " << idp << "\n"
        << "  backend          " << backend_url
        << "  (/api/ccd, /api/config, /api/cert, /health, /wan-ip)\n"
        << "  signed-out page  " << provider->signed_out_url() << "\n"
        << "  release server   " << release->manifest_url() << "  (offers "
        << release->offered_version() << ")\n"
        << "  VPN service      " << socket << "  (runs as uid " << ::getuid() << ")\n"
        << "  control          " << control_url << "\n"
        << "  demo account     " << account.email << "  password " << password << "\n"
        << "  run-time CA      " << (dir / zv::demo::kCaFile).string() << "\n"
        << "  server SHA-256   " << cert_sha256 << "\n"
        << "                   (the sign-in page's own certificate: the browser shows it first)\n"
        << "  CA SHA-256       " << ca_sha256 << "\n"
        << "                   (the run-time CA that issued it, one level up in the browser)\n"
        << "The browser warns about the sign-in page's certificate: it comes from this run-time "
           "CA.\n"
        << "Compare the server fingerprint above; never add the CA to a browser or system trust "
           "store.\n";
    return summary.str();
  };
  if (!opt.quiet) std::cout << summary_with(account.password);
  note(summary_with("(shown on the terminal and in stack.json)"));
  std::cout << "demo stack ready" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  note(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));

  control.stop();
  if (control_thread.joinable()) control_thread.join();
  service.reset();
  release.reset();
  backend.reset();
  provider.reset();
  std::error_code ec;
  fs::remove(dir / "stack.json", ec);
  fs::remove(dir / "stack.pid", ec);
  fs::remove(dir / "accounts.json", ec);
  note("stopped");
  if (stack_log) std::fclose(stack_log);
  return 0;
}
