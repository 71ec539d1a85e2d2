// The filter's output read by the real engine (Debian's openvpn): for each
// hostile profile the engine's own option dump shows nothing taken beyond
// the harmless base profile. The engine runs with a null device and a
// password file it cannot read, so it stops with a fatal error right after
// the dump, before it opens a device, a socket or a management port.
// Where what matters is what the engine then does (the files it opens, the
// sockets it listens on, what it logs), it runs further, on a null device
// and loopback peers only, until it has passed the point in question.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.hpp"
#include "src/vpn/profile_filter.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/tls_server.hpp"
#include "tests/common/wait.hpp"

extern char** environ;

namespace vorlix::testing {
using namespace vorlix::vpn;
namespace {

namespace fs = std::filesystem;

constexpr const char* kEngine = "/usr/sbin/openvpn";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2hlY2tlZCBhcyB0ZXh0IG9ubHkwCgYIKoZIzj0EAwIw\n"
    "-----END CERTIFICATE-----\n";
const std::string kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2hlY2tlZCBhcyB0ZXh0IG9ubHkwCgYIKoZIzj0EAwIw\n"
    "-----END PRIVATE KEY-----\n";
std::string static_key() {
  std::string k = "-----BEGIN OpenVPN Static key V1-----\n";
  for (int i = 0; i < 16; ++i) k += "0123456789abcdef0123456789abcdef\n";
  return k + "-----END OpenVPN Static key V1-----\n";
}

// A client profile the engine accepts up to its dump; the hostile rows are
// appended to it.
const std::string kBase =
    "client\ndev tun\nproto tcp\nremote 127.0.0.1 1194\nnobind\n"
    "remote-cert-tls server\ncipher AES-256-GCM\nverb 3\n<ca>\n" +
    kCert + "</ca>\n<cert>\n" + kCert + "</cert>\n<key>\n" + kKey + "</key>\n";

class Engine {
 public:
  Engine() {
    std::ofstream(dir_.path() / "creds") << "user\npass\n";
    std::ofstream(dir_.path() / "other.conf") << "up /bin/true\n";
  }
  const fs::path& dir() const { return dir_.path(); }

  // The engine's option dump of `profile` (its "config" line left out), or
  // none with its output in `output`.
  std::optional<std::vector<std::string>> dump(const std::string& profile) {
    const fs::path conf = dir() / "profile.conf";
    const fs::path out = dir() / "engine.out";
    {
      std::ofstream f(conf, std::ios::binary | std::ios::trunc);
      f << profile;
    }
    std::vector<std::string> args = {
        kEngine,  "--config", conf.string(),           "--dev",     "null",     "--verb", "4",
        "--mute", "0",        "--suppress-timestamps", "--askpass", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kEngine, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      output = "cannot start " + std::string(kEngine);
      return std::nullopt;
    }
    const int status = zv::test::wait_child(pid, std::chrono::seconds(60));
    output = read_file(out);
    // Ended by the unreadable password file, nothing after it.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 1 ||
        output.find("Error reading password from Private Key authfile: /dev/null\n"
                    "Exiting due to fatal error\n") == std::string::npos)
      return std::nullopt;
    std::vector<std::string> lines;
    bool in_dump = false;
    std::size_t at = 0;
    while (at < output.size()) {
      const std::size_t lf = output.find('\n', at);
      const std::string line = output.substr(at, lf - at);
      at = lf == std::string::npos ? output.size() : lf + 1;
      if (line == "Current Parameter Settings:") {
        in_dump = true;
      } else if (in_dump && line.starts_with("OpenVPN ")) {
        return lines;
      } else if (in_dump && !line.starts_with("  config = ")) {
        lines.push_back(line);
      }
    }
    return std::nullopt;
  }

  std::string output;

 private:
  zv::test::TempDir dir_;
};

// The dump's lines that differ from `base`.
std::vector<std::string> changed(const std::vector<std::string>& dump,
                                 const std::vector<std::string>& base) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < dump.size(); ++i)
    if (i >= base.size() || dump[i] != base[i]) out.push_back(dump[i]);
  if (dump.size() < base.size()) out.push_back("(dump shorter than the base's)");
  return out;
}

TEST(ProfileEngine, NothingOutsideTheAllowListReachesTheEngine) {
  ASSERT_TRUE(fs::exists(kEngine)) << kEngine << " is missing: scripts/install-deps.sh installs it";
  Engine engine;
  const std::string dir = engine.dir().string();
  auto base_out = sanitize_openvpn_config(kBase);
  ASSERT_TRUE(base_out.ok()) << base_out.error();
  const auto base = engine.dump(*base_out);
  ASSERT_TRUE(base.has_value()) << engine.output;
  // The engine's dump shows a taken hook; the check below would see it.
  const auto with_up = engine.dump(*base_out + "\nup /bin/true");
  ASSERT_TRUE(with_up.has_value()) << engine.output;
  ASSERT_EQ(changed(*with_up, *base), std::vector<std::string>{"  up_script = '/bin/true'"});

  const std::string filler256 = std::string(256 - 7, 'x');
  std::string long_connection_line = "remote 127.0.0.1 1194 tcp #";
  long_connection_line += std::string(257 - long_connection_line.size(), 'x');
  struct Case {
    std::string name, hostile;
    bool refused;  // else every hostile line is dropped
    bool bites;    // the raw profile shows the engine taking it
  };
  const std::vector<Case> cases = {
      // The four shapes that split what the engine reads from what a
      // line-by-line reader sees.
      {"piece of 255 then a closing tag inside a block",
       "<tls-auth>\n" + std::string(255, 'A') +
           "</tls-auth>\nscript-security 2\nup \"/bin/sh -c 'id > " + dir +
           "/pwned'\"\n<tls-auth>\n" + static_key() + "</tls-auth>\n",
       true, true},
      {"closing-tag line past 255 bytes",
       "<extra-certs>\n" + kCert + "</extra-certs>" + std::string(250, ' ') + "up /bin/true\n",
       true, true},
      {"connection line re-read in pieces",
       "<connection>\n" + long_connection_line + "http-proxy 127.0.0.1 8080 " + dir +
           "/creds basic\n</connection>\n",
       true, true},
      {"NUL before byte 256", std::string("verb 3\0", 7) + filler256 + "up /bin/true\n", true,
       true},
      // Code loaded while the options are read.
      {"show-pkcs11-ids", "show-pkcs11-ids " + dir + "/p11.so\n", false, false},
      {"plugin", "plugin " + dir + "/evil.so\n", false, false},
      {"engine", "engine dynamic\n", false, false},
      {"providers", "providers legacy default\n", false, false},
      {"pkcs11-providers", "pkcs11-providers " + dir + "/p11.so\n", false, false},
      {"setenv LD_PRELOAD", "setenv LD_PRELOAD " + dir + "/evil.so\n", false, false},
      // Programs.
      {"up", "script-security 2\nup /bin/true\n", false, true},
      {"down", "down /bin/true\n", false, true},
      {"route-up", "route-up /bin/true\n", false, true},
      {"route-pre-down", "route-pre-down /bin/true\n", false, false},
      {"ipchange", "ipchange /bin/true\n", false, true},
      {"tls-verify", "tls-verify /bin/true\n", false, true},
      {"auth-user-pass-verify", "auth-user-pass-verify /bin/true via-env\n", false, false},
      {"client-connect", "client-connect /bin/true\n", false, false},
      {"learn-address", "learn-address /bin/true\n", false, false},
      // Every spelling the line-by-line filter covered.
      {"--up", "--up /bin/true\n", false, true},
      {"quoted up", "\"up\" /bin/true\n", false, true},
      {"single-quoted down", "  'down'\t/bin/true\n", false, true},
      {"escaped up", "u\\p /bin/true\n", true, false},
      {"setenv opt", "setenv opt up /bin/true\n", false, true},
      {"setenv opt, tabs", "setenv\topt\tup /bin/true\n", false, true},
      {"ignore-unknown-option", "ignore-unknown-option up\nup /bin/true\n", false, true},
      {"long line", "verb 3 #" + std::string(247, 'x') + "up /bin/true\n", true, false},
      {"up block", "<up>\n/bin/true\n</up>\n", true, false},
      {"up in a connection", "<connection>\nremote 127.0.0.1 1194\nup /bin/true\n</connection>\n",
       false, false},
      // The management port.
      {"management", "management 127.0.0.1 7505\n", false, true},
      {"management-hold", "management 127.0.0.1 7505\nmanagement-hold\n", false, true},
      {"management-client-auth", "management-client-auth\n", false, false},
      // Local files and folders.
      {"config", "config " + dir + "/other.conf\n", false, true},
      {"log", "log " + dir + "/log\n", false, false},
      {"log-append", "log-append " + dir + "/log\n", false, false},
      {"status", "status " + dir + "/status 10\n", false, true},
      {"writepid", "writepid " + dir + "/pid\n", false, true},
      {"cd", "cd " + dir + "\n", false, true},
      {"chroot", "chroot " + dir + "\n", false, false},
      {"daemon", "daemon\n", false, false},
      {"tmp-dir", "tmp-dir " + dir + "\n", false, true},
      {"capath", "capath " + dir + "\n", false, true},
      {"dev-node", "dev-node /dev/null\n", false, true},
      {"auth-user-pass file", "auth-user-pass " + dir + "/creds\n", false, true},
      {"http-proxy file", "http-proxy 127.0.0.1 8080 " + dir + "/creds basic\n", false, true},
      {"socks-proxy file", "socks-proxy 127.0.0.1 1080 " + dir + "/creds\n", false, true},
      {"ca file", "ca " + dir + "/creds\n", false, true},
      {"crl-verify dir", "crl-verify " + dir + " dir\n", false, true},
      {"tls-auth file", "tls-auth " + dir + "/creds 1\n", false, true},
      {"user", "user nobody\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = kBase + c.hostile;
    auto out = sanitize_openvpn_config(raw);
    if (c.refused) {
      EXPECT_FALSE(out.ok());
      if (!out.ok()) {
        EXPECT_TRUE(out.error().starts_with("VPN profile refused: ")) << out.error();
      }
    } else if (!out.ok()) {
      ADD_FAILURE() << out.error();
    } else if (const auto dump = engine.dump(*out); !dump) {
      ADD_FAILURE() << engine.output;
    } else {
      EXPECT_EQ(changed(*dump, *base), std::vector<std::string>{});
    }
    if (c.bites) {
      // The row is a real one: unfiltered, the engine takes what it holds.
      const auto dump = engine.dump(raw);
      if (!dump)
        ADD_FAILURE() << "unfiltered: " << engine.output;
      else
        EXPECT_FALSE(changed(*dump, *base).empty()) << "the engine took nothing of it";
    }
    EXPECT_FALSE(fs::exists(engine.dir() / "pwned"));
  }
}

// What a client profile legitimately carries reaches the engine as it
// would unfiltered: the engine's dump of the output is the raw profile's,
// but for the settings the service makes itself.
TEST(ProfileEngine, ClientProfilesReadAsTheyWould) {
  ASSERT_TRUE(fs::exists(kEngine)) << kEngine << " is missing: scripts/install-deps.sh installs it";
  Engine engine;
  struct Case {
    std::string profile;
    std::vector<std::string> service_own;  // dump lines the service's settings change
  };
  const std::vector<Case> cases = {
      {kBase, {}},
      {"# Office VPN\r\n--client\r\ndev tun\r\n'proto' tcp-client\r\n"
       "remote 127.0.0.1 1194  # first\r\nremote 127.0.0.2 443 tcp\r\nremote-random\r\n"
       "resolv-retry infinite\r\nnobind\r\npersist-key\r\npersist-tun\r\n"
       "connect-retry 5 60\r\nremote-cert-tls server\r\n"
       "verify-x509-name \"CN=vpn, O=Example\" subject\r\ndata-ciphers AES-256-GCM:AES-128-GCM\r\n"
       "auth SHA256\r\ntls-version-min 1.2\r\nkey-direction 1\r\n"
       "route 10.1.0.0 255.255.0.0\r\nroute-ipv6 fd00::/8\r\nredirect-gateway def1\r\n"
       "dhcp-option DNS 10.0.0.53\r\npull-filter ignore \"route-gateway\"\r\n"
       "keepalive 10 60\r\ntun-mtu 1400\r\nmssfix 1360\r\nverb 3\r\nmute 20\r\n"
       "setenv CLIENT_CERT 0\r\n<ca>\r\n" +
           kCert + "</ca>\r\n<cert>\r\n" + kCert + "</cert>\r\n<key>\r\n" + kKey +
           "</key>\r\n<tls-auth>\r\n#\r\n# 2048 bit OpenVPN static key\r\n#\r\n" + static_key() +
           "</tls-auth>\r\n",
       {"  persist_tun = DISABLED", "  persist_key = DISABLED"}},
      {kBase + "<connection>\nremote 127.0.0.3 1194\nconnect-timeout 10\n</connection>\n"
               "<connection>\nremote 127.0.0.4 443\nhttp-proxy 127.0.0.1 8080 auto\n"
               "</connection>\n",
       {}},
  };
  for (const auto& [profile, service_own] : cases) {
    SCOPED_TRACE(profile.substr(0, 40));
    auto out = sanitize_openvpn_config(profile);
    ASSERT_TRUE(out.ok()) << out.error();
    const auto filtered = engine.dump(*out);
    ASSERT_TRUE(filtered.has_value()) << engine.output;
    const auto raw = engine.dump(profile);
    ASSERT_TRUE(raw.has_value()) << engine.output;
    EXPECT_EQ(changed(*filtered, *raw), service_own);
  }
}

// --- The engine running on ------------------------------------------------

// The TCP sockets of process `pid` in the listening state (this network
// namespace's tables, matched by the socket's inode).
bool listens(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
        continue;
      if (st == "0A" && inodes.count(inode)) return true;
    }
  }
  return false;
}

// A loopback peer standing in for a proxy: it accepts, answers a socks
// greeting with "user name and password, please" and keeps what it was sent.
class ProxyPeer {
 public:
  ProxyPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string received() const {
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  void serve() {
    std::vector<int> conns;
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int c : conns) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents) conns.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        char buf[2048];
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        if (buf[0] == 5 && n >= 3) ::send(p[i].fd, "\x05\x02", 2, MSG_NOSIGNAL);
        std::lock_guard lock(m_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
    }
    for (int c : conns) ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::string received_;
};

// The engine on a profile, run in a folder holding a planted file named
// "[inline]" (credentials the engine must never read), until `done` says
// it has gone far enough, it ends, or a minute has passed.
class RunningEngine {
 public:
  struct Seen {
    std::string log;
    bool opened_inline = false;  // the planted file was opened
    bool listening = false;      // a TCP socket of the engine listened
    bool ended = false;
  };
  using Done = std::function<bool(const Seen&)>;

  RunningEngine() { std::ofstream(dir_.path() / "[inline]") << "planted-user\nplanted-pass\n"; }
  const fs::path& dir() const { return dir_.path(); }

  Seen run(const std::string& profile, const Done& done) {
    Seen seen;
    const fs::path conf = dir() / "profile.conf";
    const fs::path out = dir() / "engine.out";
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << profile;
    const int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd < 0 || ::inotify_add_watch(watch_fd, (dir() / "[inline]").c_str(), IN_OPEN) < 0) {
      seen.log = "cannot watch the planted file";
      return seen;
    }
    std::vector<std::string> args = {kEngine, "--config", conf.string(),
                                     "--dev", "null",     "--suppress-timestamps"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kEngine, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ::close(watch_fd);
      seen.log = "cannot start the engine";
      return seen;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      alignas(inotify_event) char events[4096];
      if (::read(watch_fd, events, sizeof events) > 0) seen.opened_inline = true;
      seen.listening = seen.listening || listens(pid);
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        seen.ended = true;
        pid = 0;
      }
      seen.log = read_file(out);
      if (seen.ended || done(seen)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      zv::test::wait_child(pid, std::chrono::seconds(20));
    }
    alignas(inotify_event) char events[4096];
    if (::read(watch_fd, events, sizeof events) > 0) seen.opened_inline = true;
    ::close(watch_fd);
    seen.log = read_file(out);
    return seen;
  }

 private:
  zv::test::TempDir dir_;
};

bool has(const std::string& log, std::string_view text) {
  return log.find(text) != std::string::npos;
}

// "[inline]" as a word names a file to the engine; the filter keeps it only
// where the engine reads the profile's block instead, so the engine never
// opens a file of that name, and a kept proxy line sends the block's
// credentials.
TEST(ProfileEngineRunning, NoFileNamedInlineIsOpened) {
  ASSERT_TRUE(fs::exists(kEngine)) << kEngine << " is missing: scripts/install-deps.sh installs it";
  zv::test::TestPki pki;
  ProxyPeer proxy;
  ASSERT_NE(proxy.port(), 0);
  RunningEngine engine;
  // A client whose keys load, aimed at a port nobody serves: it tries to
  // connect after it has read every file it needs.
  const std::string base =
      "client\nproto tcp\nremote 127.0.0.1 9\nnobind\nconnect-retry 1\n"
      "remote-cert-tls server\nverb 4\n<ca>\n" +
      pki.ca_pem() + "</ca>\n<cert>\n" + pki.cert_pem() + "</cert>\n<key>\n" + pki.key_pem() +
      "</key>\n";
  const std::string proxy_at = "127.0.0.1 " + std::to_string(proxy.port());
  const auto connecting = [](const RunningEngine::Seen& s) {
    return s.opened_inline || has(s.log, "Attempting to establish TCP connection");
  };
  const auto opened = [](const RunningEngine::Seen& s) { return s.opened_inline; };
  struct Case {
    std::string name, hostile;
    RunningEngine::Done until_raw;  // how far the unfiltered profile runs
  };
  const std::vector<Case> cases = {
      {"ca", "ca [inline]\n", opened},
      {"cert", "cert [inline]\n", opened},
      {"key", "key [inline]\n", opened},
      {"extra-certs", "extra-certs [inline]\n", opened},
      {"auth-user-pass", "auth-user-pass [inline]\n", opened},
      {"http-proxy", "http-proxy " + proxy_at + " [inline] basic\n", opened},
      {"socks-proxy", "socks-proxy " + proxy_at + " [inline]\n", opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is a real one: unfiltered, the engine opens the file.
    const auto raw = engine.run(base + c.hostile, c.until_raw);
    EXPECT_TRUE(raw.opened_inline) << raw.log;
    auto out = sanitize_openvpn_config(base + c.hostile);
    ASSERT_TRUE(out.ok()) << out.error();
    const auto filtered = engine.run(*out, connecting);
    EXPECT_TRUE(has(filtered.log, "Attempting to establish TCP connection")) << filtered.log;
    EXPECT_FALSE(filtered.opened_inline) << filtered.log;
  }

  // Kept with its block: the proxy gets the block's credentials, and the
  // planted file stays unread.
  const std::string with_block = base + "http-proxy " + proxy_at +
                                 " [inline] basic\n<http-proxy-user-pass>\nblock-user\n"
                                 "block-pass\n</http-proxy-user-pass>\n";
  auto out = sanitize_openvpn_config(with_block);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(has(*out, "http-proxy " + proxy_at + " [inline] basic")) << *out;
  const std::string credentials =
      "Proxy-Authorization: Basic " + zv::base64_encode("block-user:block-pass");
  const auto kept = engine.run(*out, [&](const RunningEngine::Seen& s) {
    return s.opened_inline || has(proxy.received(), credentials);
  });
  EXPECT_TRUE(has(proxy.received(), credentials)) << proxy.received() << kept.log;
  EXPECT_FALSE(kept.opened_inline);
}

// A static-key profile (no peer needed to set up the data channel's keys):
// the engine goes as far as its link without a server.
// `last` goes after its settings (of two the last one counts).
std::string static_key_profile(const std::string& remote, const std::string& last) {
  return "dev null\n" + remote + "\nproto udp\ncipher AES-256-CBC\nverb 4\n" + last + "<secret>\n" +
         static_key() + "</secret>\n";
}
const std::string kRemote = "remote 127.0.0.1 9";

TEST(ProfileEngineRunning, NoServerProtocolListens) {
  ASSERT_TRUE(fs::exists(kEngine)) << kEngine << " is missing: scripts/install-deps.sh installs it";
  RunningEngine engine;
  const auto linked_or_listening = [](const RunningEngine::Seen& s) {
    return s.listening || has(s.log, "link remote:") ||
           has(s.log, "Attempting to establish TCP connection");
  };
  for (const std::string& profile : {static_key_profile(kRemote, "proto tcp-server\n"),
                                     static_key_profile(kRemote + " tcp-server", "")}) {
    SCOPED_TRACE(profile.substr(0, 40));
    const auto raw = engine.run(profile, linked_or_listening);
    EXPECT_TRUE(raw.listening) << raw.log;
    auto out = sanitize_openvpn_config(profile);
    ASSERT_TRUE(out.ok()) << out.error();
    const auto filtered = engine.run(*out, linked_or_listening);
    EXPECT_TRUE(has(filtered.log, "link remote:") ||
                has(filtered.log, "Attempting to establish TCP connection"))
        << filtered.log;
    EXPECT_FALSE(filtered.listening) << filtered.log;
  }
}

// nobind: the UDP port stays free for the other rows' engines.
TEST(ProfileEngineRunning, NoKeyLineAtTheCappedVerb) {
  ASSERT_TRUE(fs::exists(kEngine)) << kEngine << " is missing: scripts/install-deps.sh installs it";
  RunningEngine engine;
  const auto linked = [](const RunningEngine::Seen& s) { return has(s.log, "link remote:"); };
  for (const char* verb : {"verb 7\n", "verb 11\n"}) {
    SCOPED_TRACE(verb);
    const auto raw =
        engine.run(static_key_profile(kRemote, std::string("nobind\n") + verb), linked);
    EXPECT_TRUE(has(raw.log, "CIPHER KEY:")) << raw.log;
    auto out = sanitize_openvpn_config(static_key_profile(kRemote, std::string("nobind\n") + verb));
    ASSERT_TRUE(out.ok()) << out.error();
    const auto filtered = engine.run(*out, linked);
    EXPECT_TRUE(has(filtered.log, "link remote:")) << filtered.log;
    EXPECT_FALSE(has(filtered.log, "KEY:")) << filtered.log;
  }
}

}  // namespace
}  // namespace vorlix::testing
