// The demo stack program as `make run` and the end-to-end runs use it: it
// comes up on loopback only, signs a person in through its form, its backend
// takes only a valid token with a valid DPoP proof, the control switches act,
// and SIGTERM leaves no peer, port or socket behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "platform/process.hpp"
#include "src/auth/dpop.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/wait.hpp"

// Drives the real program as a child process and checks it from outside, through its printed
// lines, its state folder, its sockets and /proc. The fixture starts one stack per test, waits for
// the ready line and then reads stack.json, from which the tests take addresses, account and CA.
// Small helpers play the other side: Browser signs in over TLS, ServiceLines speaks line-delimited
// JSON on the Unix socket, and control() posts the switches. Process and socket lists have to be
// gathered while the stack still runs, since /proc forgets them once it has ended.
extern char** environ;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string. Callers lean on this:
// parsing it then gives a discarded JSON value, which fails their is_object() check instead of
// throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stack as a child, its standard output read up to the ready line.
struct StackProcess {
  // Above zero while there is a child to signal and reap; -1 before the fork and after reap(),
  // which tells the destructor to leave it alone.
  pid_t pid = -1;
  // Read end of the pipe, owned here and closed by the destructor.
  int out = -1;
  // All that has been read so far, standard output and standard error mixed. It is never trimmed,
  // so a line seen earlier still satisfies a later wait and a failed test can print the whole of
  // it.
  std::string output;

  // Returns as soon as the child is forked, before it serves anything; callers go on with
  // wait_for_line() or reap(). The entries of `extra` follow the fixed arguments.
  explicit StackProcess(const fs::path& dir, std::vector<std::string> extra = {}) {
    int p[2];
    // Both ends close on exec, so the program does not inherit them as stray descriptors. The
    // copies that dup2 puts on standard output and error do not carry that flag and stay open.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // With --any-ports the addresses are not known beforehand, so tests have to take them from
    // stack.json.
    std::vector<std::string> args = {ZV_DEMO_STACK, "--state-dir", dir.string(), "--any-ports",
                                     "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = ::fork();
    // In the child execv returns only if it failed. It then leaves with 127 through _exit, which
    // skips the exit handlers and buffered output copied from the test process.
    if (pid == 0) {
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(p[1], STDERR_FILENO);
      // The pointers lead into the strings of `args`, which must therefore stay unchanged until
      // execv; the null pointer ends the list.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    // The parent has just closed its write end. If it kept that open, read() would never report
    // the end of the stream and a child that died early would cost the full time limit.
    out = p[0];
  }
  // Ends a stack that a test left running, also after a failed assertion, and waits for it so that
  // no zombie stays behind.
  ~StackProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      zv::test::wait_child(pid);
    }
    if (out >= 0) ::close(out);
  }
  // Reads until `line` has been printed, or the stream ends, or the limit.
  bool wait_for_line(const std::string& line,
                     std::chrono::milliseconds limit = zv::test::kWaitLimit) {
    // One deadline for the whole wait. Each round polls for what is left of it, so a child that
    // keeps printing other lines cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The newline is part of the search, so a half-printed line does not count. The start is not
    // anchored: text that ends a longer line matches too, and an empty `line` matches the first
    // newline of all.
    while (output.find(line + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(out, buf, sizeof buf);
      // Zero is the end of the stream: the writers are gone and the line can no longer come, so
      // the wait fails at once.
      if (n <= 0) return false;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The exit status, reaped; -1 when it did not end in time.
  int reap(std::chrono::milliseconds limit = zv::test::kWaitLimit) {
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS; plain 0 means a
    // normal exit with code 0.
    const int status = zv::test::wait_child(pid, limit);
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it.
    pid = -1;
    return status;
  }
};

int port_of(const std::string& url) {
  const auto colon = url.find(':', url.find("//") + 2);
  if (colon == std::string::npos) return url.starts_with("https") ? 443 : 80;
  return std::atoi(url.c_str() + colon + 1);
}

// Tells whether something accepts connections on this loopback port right now; it does not wait or
// retry.
bool tcp_connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns a connected descriptor that the caller must close, or -1 when nothing listens at the
// path. snprintf keeps the copy within sun_path and ends it with a zero byte.
int unix_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service's lines in order, replies and events alike, each within `limit`.
struct ServiceLines {
  // Borrowed: the struct has no destructor, and whoever opened the descriptor closes it.
  int fd;
  // Bytes read beyond the last line returned. One read can bring several lines, so the same object
  // has to be used for as long as later lines matter.
  std::string got;
  // Empty when the time is up or the stream ends before a newline. A complete line that is not
  // JSON still comes back, as a discarded value, because the parser is told not to throw.
  std::optional<json> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = got.find('\n');
    json line = json::parse(got.substr(0, end), nullptr, false);
    // Drops the line with its newline and keeps the rest. With "A\nB" buffered, this call returns
    // A and the next one starts from "B" without losing it.
    got.erase(0, end + 1);
    return line;
  }
  // The newline ends the request. A write that takes fewer bytes than the line has counts as a
  // failure and is not continued.
  bool send(const json& request) {
    const std::string line = request.dump() + "\n";
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
};

// One request line to the service and its answer line, if one comes in time.
std::optional<json> service_ask(int fd, const json& request, std::chrono::milliseconds limit) {
  // The buffer lives for this one call, so anything that arrived in the same read after the first
  // line is lost. Tests that follow a sequence of events keep their own ServiceLines.
  ServiceLines lines{fd, {}};
  if (!lines.send(request)) return std::nullopt;
  return lines.next(limit);
}

// Every process of the stack: itself and its descendants.
std::set<pid_t> family(pid_t root) {
  std::set<pid_t> out{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    // The kernel lists children per thread, so each thread of the process has to be asked. A
    // process that has ended in the meantime sets `ec` and gives an empty loop.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::istringstream children(read_text(task.path() / "children"));
      for (pid_t c; children >> c;) {
        // Only a number not seen before is queued, so no process is looked up twice and the walk
        // ends.
        if (out.insert(c).second) todo.push_back(c);
      }
    }
  }
  return out;
}

// The local addresses ("0100007F:1F90") of every TCP socket these
// processes listen on, from /proc/net/tcp and tcp6.
// The kernel's listening TCP sockets, local address by inode; with `pids`,
// only those these processes hold.
std::map<std::string, std::string> listening_sockets(const std::set<pid_t>* pids = nullptr) {
  // Inode numbers link the two sources: a process's fd links name its sockets by inode, and the
  // kernel's tables give inode, state and address.
  std::set<std::string> inodes;
  // A null `pids` skips this step and lifts the filter below. That differs from an empty set,
  // which would match no socket at all.
  for (pid_t p : pids ? *pids : std::set<pid_t>{}) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, giving "12345".
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::map<std::string, std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_text(table));
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      // Columns are separated by blanks, and the inode is the tenth; the ones between have to be
      // read to get there.
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && (!pids || inodes.count(inode))) out[inode] = local;
    }
  }
  return out;
}

// Serves both query strings and form bodies. Names and values are escaped separately, so {a, "x
// y"} and {b, "&"} become a=x%20y&b=%26.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return out;
}

// A person's sign-in through the provider's form, as the browser does it,
// and the code exchanged for tokens as the client does.
class Browser {
 public:
  // Trusts just the given CA file and checks the server's certificate, which must therefore be
  // valid for 127.0.0.1.
  Browser(int port, const std::string& ca) : cli_("127.0.0.1", port) {
    cli_.set_ca_cert_path(ca.c_str());
    cli_.enable_server_certificate_verification(true);
    cli_.set_connection_timeout(10);
    cli_.set_read_timeout(10);
  }
  // Redirects are not followed, which is httplib's default; sign_in() has to see each Location
  // itself.
  httplib::Result get(const std::string& path) { return keep(cli_.Get(path.c_str(), headers())); }
  httplib::Result post(const std::string& path, const std::string& body) {
    return keep(cli_.Post(path.c_str(), headers(), body, "application/x-www-form-urlencoded"));
  }
  static std::string path_of(const std::string& location) {
    if (!location.starts_with("https://")) return location;
    return location.substr(location.find('/', 8));
  }

 private:
  // Joins the stored cookies into one header, as in "a=1; b=2". With an empty jar no Cookie header
  // is sent.
  httplib::Headers headers() const {
    std::string cookie;
    for (const auto& [k, v] : jar_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (cookie.empty()) return {};
    return {{"Cookie", cookie}};
  }
  // Every response passes through here, so that cookies set by one step of the sign-in go out with
  // the next. A request that got no response is handed back untouched.
  httplib::Result keep(httplib::Result r) {
    if (!r) return r;
    auto range = r->headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) {
      // Keeps what stands before the first semicolon: "sid=ab=; Path=/" becomes "sid=ab=". The
      // first equals sign then splits it, so the value "ab=" stays whole; a later cookie of the
      // same name replaces it. Path and expiry are not looked at.
      const std::string pair = it->second.substr(0, it->second.find(';'));
      const auto eq = pair.find('=');
      jar_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return r;
  }
  httplib::SSLClient cli_;
  std::map<std::string, std::string> jar_;
};

class DemoStack : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may take the stack as up and
  // info_ as an object.
  void SetUp() override {
    stack_ = std::make_unique<StackProcess>(dir_.path() / "state");
    ASSERT_TRUE(stack_->wait_for_line("demo stack ready")) << stack_->output;
    // Read only after the ready line, by which time the record has to be complete.
    info_ = json::parse(read_text(dir_.path() / "state" / "stack.json"), nullptr, false);
    ASSERT_TRUE(info_.is_object()) << read_text(dir_.path() / "state" / "stack.json");
    control_ = std::make_unique<httplib::Client>("127.0.0.1", port_of(info_["peers"]["control"]));
    control_->set_read_timeout(30);
  }

  // True for a 200 alone. A refused switch and a control server that does not answer both give
  // false.
  bool control(const std::string& path) {
    auto r = control_->Post(path.c_str(), "", "application/json");
    return r && r->status == 200;
  }
  // A null value when the server gives no answer, a discarded one when the answer is not JSON.
  json records() {
    auto r = control_->Get("/log");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  std::string ca() const { return info_["ca"].get<std::string>(); }
  std::string realm_path() const {
    const std::string idp = info_["peers"]["identityProvider"];
    return idp.substr(idp.find('/', 8));
  }

  // The token response of a whole sign-in with the demo account.
  json sign_in() {
    // The PKCE pair: the hash goes out with the authorization request, the verifier itself not
    // before the code is exchanged. The provider can thus tell that both came from the same
    // client.
    const std::string verifier = zv::base64url_encode(zv::crypto::random_bytes(32).value());
    const std::string challenge = zv::base64url_encode(zv::crypto::sha256(verifier));
    // Nothing has to listen here. The loop stops at the redirect to this address and reads the
    // code from it without making the request.
    const std::string redirect = "http://127.0.0.1:9/callback";
    Browser browser(port_of(info_["peers"]["identityProvider"]), ca());
    std::string next = realm_path() + "/protocol/openid-connect/auth?" +
                       form_encode({{"response_type", "code"},
                                    {"client_id", "zarn-vorlix-native"},
                                    {"redirect_uri", redirect},
                                    {"scope", "openid email offline_access"},
                                    {"state", "s1"},
                                    {"code_challenge", challenge},
                                    {"code_challenge_method", "S256"}});
    std::string code;
    bool form_seen = false;
    // Follows the provider step by step until a code turns up. The limit of 12 ends a redirect
    // loop, and a request without a response gives a null value, which callers notice by the
    // missing tokens.
    for (int hop = 0; hop < 12 && code.empty(); ++hop) {
      auto r = browser.get(next);
      if (!r) return {};
      if (r->status == 200 && r->body.find("id=\"zv-login-form\"") != std::string::npos) {
        form_seen = true;
        const std::string action = next + "/login";
        const std::string email = info_["account"]["email"];
        // A wrong password goes first: it must bring the page back with status 200 and the error
        // text, and the same form must still take the right password afterwards.
        auto wrong = browser.post(action, form_encode({{"email", email}, {"password", "wrong"}}));
        EXPECT_TRUE(wrong && wrong->status == 200 &&
                    wrong->body.find("E-Mail-Adresse oder Passwort ist falsch.") !=
                        std::string::npos);
        r = browser.post(
            action, form_encode({{"email", email}, {"password", info_["account"]["password"]}}));
        if (!r) return {};
      }
      const std::string location = r->get_header_value("Location");
      // Past the form, each step must redirect. Status and body go into the failure, as they are
      // all there is to tell why the sign-in stopped.
      if (location.empty()) {
        ADD_FAILURE() << "sign-in stopped at " << r->status << ": " << r->body;
        return {};
      }
      if (location.starts_with(redirect)) {
        const auto at = location.find("code=");
        // From "…?state=s1&code=abc&x=1" this takes "abc". Without a further "&" the length
        // computed from npos is far too large, and substr stops at the end of the string.
        code = location.substr(at + 5, location.find('&', at) - at - 5);
      } else {
        next = Browser::path_of(location);
      }
    }
    EXPECT_TRUE(form_seen) << "the provider never showed its sign-in form";
    auto token = browser.post(realm_path() + "/protocol/openid-connect/token",
                              form_encode({{"grant_type", "authorization_code"},
                                           {"code", code},
                                           {"redirect_uri", redirect},
                                           {"client_id", "zarn-vorlix-native"},
                                           {"code_verifier", verifier}}));
    if (!token || token->status != 200) return {};
    return json::parse(token->body, nullptr, false);
  }

  // The status of a refresh, and the refresh token it hands out next.
  std::pair<int, std::string> refresh(const std::string& refresh_token) {
    Browser browser(port_of(info_["peers"]["identityProvider"]), ca());
    auto r = browser.post(realm_path() + "/protocol/openid-connect/token",
                          form_encode({{"grant_type", "refresh_token"},
                                       {"refresh_token", refresh_token},
                                       {"client_id", "zarn-vorlix-native"}}));
    if (!r) return {-1, ""};
    const json body = json::parse(r->body, nullptr, false);
    // An answer that names no new refresh token leaves the given one in use.
    std::string next = body.is_object() ? body.value("refresh_token", refresh_token) : "";
    if (r->status != 200) {
      // A refusal has to be invalid_grant, so an unrelated error does not pass for a revoked
      // session.
      EXPECT_EQ(body.is_object() ? body.value("error", "") : "", "invalid_grant") << r->body;
    }
    return {r->status, next};
  }

  // A backend API request with the given headers; the status.
  int backend(const std::string& method, const std::string& path, const httplib::Headers& headers) {
    // Each call opens its own verified connection; -1 stands for no response, which no expected
    // status equals.
    httplib::SSLClient cli("127.0.0.1", port_of(info_["peers"]["backend"]));
    cli.set_ca_cert_path(ca().c_str());
    cli.enable_server_certificate_verification(true);
    auto r = method == "GET" ? cli.Get(path.c_str(), headers)
                             : cli.Post(path.c_str(), headers, "", "application/octet-stream");
    return r ? r->status : -1;
  }
  httplib::Headers signed_for(const std::string& method, const std::string& url,
                              const std::string& token) {
    // The proof is bound to method, address and token, so `url` must be the full address the
    // request goes to, not just its path. Build a new pair for each request, as the backend takes
    // a proof once.
    auto h = vorlix::auth::build_auth_headers(method, url, token);
    EXPECT_TRUE(h.ok());
    return {{"Authorization", h->authorization}, {"DPoP", h->dpop}};
  }

  zv::test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the stack is stopped while its folder's owner
  // still exists.
  std::unique_ptr<StackProcess> stack_;
  // The record of the first start. A test that starts another stack must use that one's record for
  // ports and passwords.
  json info_;
  std::unique_ptr<httplib::Client> control_;
};

TEST_F(DemoStack, StartsOnLoopbackOnlyAndStopsEveryPeerOnSigterm) {
  EXPECT_EQ(info_["pid"], stack_->pid);
  EXPECT_EQ(read_text(ca()).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // A SHA-256 has 32 bytes; two hex digits each with a separator between them make 32 * 3 - 1 = 95
  // characters.
  EXPECT_EQ(info_["caSha256"].get<std::string>().size(), 32u * 3 - 1);
  // The peers' own certificate is not the CA's.
  EXPECT_EQ(info_["certSha256"].get<std::string>().size(), 32u * 3 - 1);
  EXPECT_NE(info_["certSha256"], info_["caSha256"]);
  EXPECT_FALSE(info_["account"]["password"].get<std::string>().empty());
  const json& peers = info_["peers"];
  for (const char* key :
       {"identityProvider", "backend", "release", "images", "control", "signedOut"}) {
    const std::string url = peers[key];
    EXPECT_TRUE(url.starts_with("https://127.0.0.1:") || url.starts_with("http://127.0.0.1:"))
        << key << " " << url;
  }
  ASSERT_EQ(peers["health"].size(), 4u);
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "minisign.pub"));
  // The peers' key is kept for the next start, for this user alone.
  ASSERT_TRUE(fs::exists(dir_.path() / "state" / "tls-key.pem"));
  // Masking with perms::all leaves the nine read, write and execute bits, which must come to 0600.
  EXPECT_EQ(fs::status(dir_.path() / "state" / "tls-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Every health target answers, over TLS from the run-time CA.
  for (const auto& target : peers["health"]) {
    const std::string url = target;
    const std::string rest = url.substr(url.find('/', 8));
    httplib::SSLClient cli("127.0.0.1", port_of(url));
    cli.set_ca_cert_path(ca().c_str());
    cli.enable_server_certificate_verification(true);
    auto r = cli.Get(rest.c_str());
    EXPECT_TRUE(r && r->status == 200) << url;
  }
  const int service = unix_connect(peers["service"]);
  ASSERT_GE(service, 0);
  auto hello = service_ask(
      service, {{"id", "1"}, {"cmd", "hello"}, {"app_pid", 1}, {"app_version", "x"}}, 10s);
  ::close(service);
  ASSERT_TRUE(hello && (*hello)["ok"] == true) << (hello ? hello->dump() : "no answer");

  // Nothing of the stack listens beyond 127.0.0.1, the provider included.
  const std::set<pid_t> pids = family(stack_->pid);
  EXPECT_GE(pids.size(), 2u) << "the provider runs as a child";
  const auto listening = listening_sockets(&pids);
  EXPECT_GE(listening.size(), 4u);
  // An IPv6 listener fails this as well, since its address in the table is 32 digits long and has
  // no colon after the eighth.
  for (const auto& [inode, local] : listening) EXPECT_TRUE(local.starts_with("0100007F:")) << local;

  // A second stack refuses the folder while this one owns it.
  {
    StackProcess second(dir_.path() / "state");
    // Waits for the exit first and reads the message afterwards; what was written stays in the
    // pipe after the writer has gone.
    const int status = second.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    // The empty line makes this return at the first newline, which is enough to bring in the
    // refusal.
    second.wait_for_line("", 1s);
    EXPECT_NE(second.output.find("another demo stack (pid " + std::to_string(stack_->pid) + ")"),
              std::string::npos)
        << second.output;
  }

  ::kill(stack_->pid, SIGTERM);
  const int status = stack_->reap();
  // Exit code 0 shows that the stack handled the signal and ended by itself; being killed by it
  // would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t p : pids) {
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, so this also waits until somebody has reaped it.
    EXPECT_TRUE(zv::test::wait_until([&] { return ::kill(p, 0) != 0; },
                                     "peer process " + std::to_string(p) + " to end"));
  }
  // None of their listeners is left. Asked of the kernel's table by socket:
  // a port they gave up may already serve another test's socket.
  const auto after = listening_sockets();
  for (const auto& [inode, local] : listening)
    EXPECT_FALSE(after.count(inode)) << local << " still listens";
  EXPECT_FALSE(fs::exists(peers["service"].get<std::string>()));
  EXPECT_FALSE(fs::exists(dir_.path() / "state" / "stack.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "state" / "stack.pid"));
}

TEST_F(DemoStack, AKilledStacksLeftoversGoWithTheNextStart) {
  const std::set<pid_t> pids = family(stack_->pid);
  ::kill(stack_->pid, SIGKILL);
  // Has to come before the loop: unreaped, the killed stack would stay a zombie and its id would
  // seem alive until the limit. SIGKILL cannot be caught, so the stack had no chance to tidy its
  // folder.
  stack_->reap();
  // Its provider ends with it, however it ended.
  for (pid_t p : pids) {
    EXPECT_TRUE(zv::test::wait_until([&] { return ::kill(p, 0) != 0; },
                                     "peer process " + std::to_string(p) + " to end"));
  }
  ASSERT_TRUE(fs::exists(dir_.path() / "state" / "stack.json")) << "the dead stack's record";

  // Started on the same folder with the old record still in it, so the dead process's claim must
  // not be taken for a living owner's.
  StackProcess next(dir_.path() / "state");
  ASSERT_TRUE(next.wait_for_line("demo stack ready")) << next.output;
  const json info = json::parse(read_text(dir_.path() / "state" / "stack.json"), nullptr, false);
  EXPECT_EQ(info["pid"], next.pid);
  // The certificates are still valid, so they serve again; the account is new.
  EXPECT_EQ(info["caSha256"], info_["caSha256"]);
  EXPECT_NE(info["account"]["password"], info_["account"]["password"]);
  const int fd = unix_connect(info["peers"]["service"]);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// A browser told once to accept the sign-in page's certificate is not asked
// again: the next start shows the same fingerprints and serves the same
// certificate. New ones come when the folder is gone or they do not read.
TEST_F(DemoStack, TheCertificatesServeFromStartToStartWhileTheyHold) {
  const fs::path state = dir_.path() / "state";
  // Stops the stack, lets `between` change the folder while nobody owns it, starts a new one and
  // returns its record. info_ and control_ still belong to the first start.
  auto restart = [&](std::function<void()> between) {
    ::kill(stack_->pid, SIGTERM);
    EXPECT_EQ(stack_->reap(), 0);
    between();
    stack_ = std::make_unique<StackProcess>(state);
    EXPECT_TRUE(stack_->wait_for_line("demo stack ready")) << stack_->output;
    return json::parse(read_text(state / "stack.json"), nullptr, false);
  };
  auto banner_has = [&](const json& info) {
    const std::string banner = read_text(state / "stack.log");
    // Looks from the last banner onward, since the log may hold those of earlier starts with the
    // same fingerprints.
    const std::string last = banner.substr(banner.rfind("ZARN Vorlix demo stack"));
    return last.find("server SHA-256   " + info["certSha256"].get<std::string>()) !=
               std::string::npos &&
           last.find("CA SHA-256       " + info["caSha256"].get<std::string>()) !=
               std::string::npos;
  };
  const std::string served = read_text(state / "tls-cert.pem");

  const json again = restart([] {});
  EXPECT_EQ(again["caSha256"], info_["caSha256"]);
  EXPECT_EQ(again["certSha256"], info_["certSha256"]);
  EXPECT_TRUE(banner_has(again)) << read_text(state / "stack.log");
  EXPECT_EQ(read_text(state / "tls-cert.pem"), served);
  // The backend serves it, and the CA file still vouches for it.
  httplib::SSLClient cli("127.0.0.1", port_of(again["peers"]["backend"]));
  cli.set_ca_cert_path(again["ca"].get<std::string>().c_str());
  cli.enable_server_certificate_verification(true);
  auto health = cli.Get("/health");
  EXPECT_TRUE(health && health->status == 200);

  const json damaged = restart(
      [&] { std::ofstream(state / "tls-cert.pem", std::ios::trunc) << "not a certificate\n"; });
  // Spoiling the server's certificate alone is enough to renew the CA as well.
  EXPECT_NE(damaged["certSha256"], info_["certSha256"]);
  EXPECT_NE(damaged["caSha256"], info_["caSha256"]);

  const json fresh = restart([&] { fs::remove_all(state); });
  // Compared with the previous start, not the first, because that one had already changed the CA.
  EXPECT_NE(fresh["caSha256"], damaged["caSha256"]);
  EXPECT_TRUE(banner_has(fresh)) << read_text(state / "stack.log");
}

TEST_F(DemoStack, BackendTakesOnlyAValidTokenWithAValidProof) {
  const json tokens = sign_in();
  ASSERT_TRUE(tokens.is_object() && tokens.contains("access_token")) << tokens.dump();
  // A token has the form hhh.ppp.sss. With dots at 3 and 7 the slice below starts at 4 and takes 7
  // - 3 - 1 = 3 characters, "ppp", the encoded claims. If they do not decode, the empty text fails
  // the is_object() check.
  const std::string token = tokens["access_token"];
  const std::string base = info_["peers"]["backend"];
  // The token carries the claims the dashboard needs, and never the password.
  const std::string claims_text =
      zv::base64url_decode(
          token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1))
          .value_or("");
  const json claims = json::parse(claims_text, nullptr, false);
  ASSERT_TRUE(claims.is_object()) << claims_text;
  EXPECT_EQ(claims["email"], info_["account"]["email"]);
  EXPECT_EQ(claims["groups"], json({"vpn-access"}));
  EXPECT_EQ(claims["rdpservers"], json({"127.0.0.1"}));
  EXPECT_EQ(claims["webapps"].size(), 1u);
  EXPECT_FALSE(claims.contains("password"));
  // Searches the whole decoded text, so the password would be found under any claim name, nested
  // ones included.
  EXPECT_EQ(claims_text.find(info_["account"]["password"].get<std::string>()), std::string::npos);

  EXPECT_EQ(backend("POST", "/api/ccd", signed_for("POST", base + "/api/ccd", token)), 200);
  EXPECT_EQ(backend("GET", "/api/config", signed_for("GET", base + "/api/config", token)), 200);
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const std::vector<Case> refused = {
      {"no headers", {}},
      {"bearer without proof", {{"Authorization", "Bearer " + token}}},
      {"proof for another address", signed_for("POST", base + "/api/cert", token)},
      {"proof for another method", signed_for("GET", base + "/api/ccd", token)},
      {"proof for another token", signed_for("POST", base + "/api/ccd", token + "x")},
      {"forged token",
       signed_for("POST", base + "/api/ccd", token.substr(0, token.rfind('.') + 1) + "AAAA")},
  };
  // Every case goes to POST /api/ccd, whatever its proof was made for. The forged token keeps
  // header and claims and swaps only the signature after the last dot.
  for (const auto& c : refused) EXPECT_EQ(backend("POST", "/api/ccd", c.headers), 401) << c.what;
  // A proof counts once.
  const auto once = signed_for("POST", base + "/api/ccd", token);
  EXPECT_EQ(backend("POST", "/api/ccd", once), 200);
  EXPECT_EQ(backend("POST", "/api/ccd", once), 401) << "replayed proof";

  const json log = records();
  int refusals = 0;
  for (const auto& r : log)
    refusals += r["peer"] == "backend" && r["what"] == "POST /api/ccd" && r["status"] == 401;
  // Six refused cases and the replayed proof make 7 entries; the accepted requests have status 200
  // and are not counted.
  EXPECT_EQ(refusals, static_cast<int>(refused.size()) + 1);
}

// The README's control command as a reader types it: Debian's curl sends
// a POST without a body and without Content-Length. Every refusal says why,
// and every answer ends its line.
TEST_F(DemoStack, TheReadmesControlCommandWorksAsWrittenAndRefusalsSayWhy) {
  const std::string control_url = info_["peers"]["control"];
  const std::string documented = "http://127.0.0.1:27800";
  const auto curl = [&](std::vector<std::string> args) {
    // Swaps the documented address for the one in use and keeps the path, so the commands are
    // tried as written although the port differs.
    for (auto& a : args)
      if (a.starts_with(documented)) a = control_url + a.substr(documented.size());
    // --write-out prints the status straight after the body. An expected "{\"ok\":true}\n200"
    // therefore also proves that the answer ends its line.
    args.insert(args.end(),
                {"--silent", "--show-error", "--max-time", "20", "--write-out", "%{http_code}"});
    auto out = zv::platform::run_process(
        {.program = "/usr/bin/curl", .args = args, .time_limit = std::chrono::seconds(30)});
    EXPECT_TRUE(out.ok()) << out.error();
    // curl exits with 0 for a 404 too, as --fail is not given, so refusals come back as text.
    // Where curl itself fails, its message takes the answer's place and shows up in the
    // comparison.
    return out.ok() && out->exit_code == 0 ? out->stdout_bytes : "curl: " + out->stderr_bytes;
  };

  std::vector<std::vector<std::string>> commands;
  std::istringstream readme(read_text(fs::path(ZV_SOURCE_DIR) / "README.md"));
  for (std::string line; std::getline(readme, line);) {
    // Finds commands with exactly this spelling and a single-quoted address; others in the README
    // are passed over.
    const auto at = line.find("curl -X POST '" + documented);
    if (at == std::string::npos) continue;
    // curl -X POST 'URL': the words as a shell splits them.
    const auto open = line.find('\'', at), close = line.find('\'', open + 1);
    ASSERT_NE(close, std::string::npos) << line;
    commands.push_back({"-X", "POST", line.substr(open + 1, close - open - 1)});
  }
  // Without this check a README whose commands were reworded would leave the loop empty and the
  // test would pass on nothing.
  ASSERT_FALSE(commands.empty()) << "README.md names no control command";
  for (const auto& args : commands) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(curl(args), "{\"ok\":true}\n200");
  }

  struct Case {
    std::string path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/service/silent?on=0", "{\"ok\":true}\n200"},
      {"/service/auth-pending?on=0", "{\"ok\":true}\n200"},
      {"/service/auth-pending?on=yes", "{\"error\":\"on must be 1 or 0\",\"ok\":false}\n400"},
      {"/backend/fail?status=200", "{\"error\":\"status 400..599, count >= 0\",\"ok\":false}\n400"},
      {"/service/restart",
       "{\"error\":\"no such switch: POST /service/restart\",\"ok\":false}\n404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(curl({"-X", "POST", documented + c.path}), c.answer);
    // With a body (Content-Length: 0) the answer is the same.
    EXPECT_EQ(curl({"-X", "POST", "--data", "", documented + c.path}), c.answer);
  }
  // The method is part of a switch's name: the same path works as a POST and is unknown as a GET,
  // which is what curl sends here.
  EXPECT_EQ(curl({documented + "/service/kill"}),
            "{\"error\":\"no such switch: GET /service/kill\",\"ok\":false}\n404");
}

// With auth-pending on, connecting and auth_pending come at once and the
// tunnel about three seconds later; meanwhile the status says so and nothing
// flows.
TEST_F(DemoStack, TheServiceCanWaitAtAuthPending) {
  const std::string socket = info_["peers"]["service"];
  // control() gives false for the 400, and the valid switch after it must still work.
  EXPECT_FALSE(control("/service/auth-pending?on=yes"));
  ASSERT_TRUE(control("/service/auth-pending?on=1"));
  // One reader for the whole exchange, since the reply and the events after it may arrive in a
  // single read.
  ServiceLines lines{unix_connect(socket), {}};
  ASSERT_GE(lines.fd, 0);
  // Taken before the request is sent, so the measured time can be longer than the service's own
  // wait but not shorter.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(lines.send({{"id", "5"}, {"cmd", "connect"}, {"config", "x"}}));
  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) {
    auto line = lines.next(10s);
    ASSERT_TRUE(line) << "line " << i << " of the connect never came";
    // Turns each line into one word: replies carry a "reply" key, events a state. A line with
    // neither is kept whole, so the comparison below shows it.
    first.push_back(line->contains("reply") ? "reply" : line->value("state", line->dump()));
  }
  EXPECT_EQ(first, (std::vector<std::string>{"reply", "connecting", "auth_pending"}));
  ASSERT_TRUE(lines.send({{"id", "6"}, {"cmd", "get-status"}}));
  auto status = lines.next(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "auth_pending") << status->dump();
  ASSERT_TRUE(lines.send({{"id", "7"}, {"cmd", "get-stats"}}));
  auto stats = lines.next(10s);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["data"]["bytesIn"], 0) << stats->dump();
  // The two answers above have been read, so the next line must be the event itself; both had to
  // arrive while the service was still waiting.
  auto up = lines.next(20s);
  const auto up_after = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(up) << "the tunnel never came up";
  EXPECT_EQ((*up)["state"], "connected") << up->dump();
  EXPECT_EQ((*up)["vpnIp"], "10.8.0.2");
  // The service's own wait is 3 s, measured here from before the ask.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(up_after).count(), 2500);
  auto ready = lines.next(10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["state"], "tunnel-ready");
  ASSERT_TRUE(lines.send({{"id", "8"}, {"cmd", "get-status"}}));
  status = lines.next(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "connected") << status->dump();
  ::close(lines.fd);
  ASSERT_TRUE(control("/service/auth-pending?on=0"));
}

TEST_F(DemoStack, ControlSwitchesAct) {
  const json& peers = info_["peers"];
  const std::string socket = peers["service"];
  const std::string base = peers["backend"];

  ASSERT_TRUE(control("/service/kill"));
  // Asked once, without waiting: by the time the control server answers, the switch must already
  // have taken effect. The provider checks further down count on the same.
  EXPECT_LT(unix_connect(socket), 0) << "the service still listens";
  ASSERT_TRUE(control("/service/start"));
  ASSERT_TRUE(control("/service/silent?on=1"));
  int fd = unix_connect(socket);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(service_ask(fd, {{"id", "1"}, {"cmd", "get-status"}}, 10s));
  // Silent: the connect is taken, the tunnel stays at connecting.
  auto taken = service_ask(fd, {{"id", "2"}, {"cmd", "connect"}, {"config", "x"}}, 10s);
  EXPECT_TRUE(taken && (*taken)["ok"] == true);
  auto held = service_ask(fd, {{"id", "4"}, {"cmd", "get-status"}}, 10s);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["state"], "connecting") << held->dump();
  ::close(fd);
  ASSERT_TRUE(control("/service/silent?on=0"));
  fd = unix_connect(socket);
  auto connected = service_ask(fd, {{"id", "3"}, {"cmd", "connect"}, {"config", "x"}}, 10s);
  EXPECT_TRUE(connected && (*connected)["ok"] == true);
  ::close(fd);

  const json tokens = sign_in();
  ASSERT_TRUE(tokens.contains("refresh_token")) << tokens.dump();
  const std::string token = tokens["access_token"];
  // With count=1 just the next backend request fails: the first call gets 503, the second 200.
  // Each is signed anew, so neither can be refused as a replay.
  ASSERT_TRUE(control("/backend/fail?status=503&count=1"));
  EXPECT_EQ(backend("GET", "/api/config", signed_for("GET", base + "/api/config", token)), 503);
  EXPECT_EQ(backend("GET", "/api/config", signed_for("GET", base + "/api/config", token)), 200);

  // Read once and used after the restart too, so the provider must come back on the same port.
  const int idp = port_of(peers["identityProvider"]);
  ASSERT_TRUE(control("/provider/stop"));
  EXPECT_FALSE(tcp_connects(idp));
  ASSERT_TRUE(control("/provider/start"));
  EXPECT_TRUE(tcp_connects(idp));
  // Keeps the token handed out by this refresh, because the old one may have been used up and
  // would then fail for a reason other than the revocation.
  auto [status, current] = refresh(tokens["refresh_token"]);
  EXPECT_EQ(status, 200) << "the session outlives a restart";
  ASSERT_TRUE(control("/provider/revoke"));
  // Signing in after the revocation but before either check shows that it hit the earlier session
  // and spared the later one.
  const json fresh = sign_in();
  EXPECT_EQ(refresh(current).first, 400) << "revoked";
  EXPECT_EQ(refresh(fresh["refresh_token"]).first, 200) << "a sign-in after the revocation";

  // Joins peer and action into one text, as in "service connect". The set drops repeats, so this
  // checks that each kind was logged, not how often.
  std::set<std::string> seen;
  for (const auto& r : records())
    seen.insert(r["peer"].get<std::string>() + " " + r["what"].get<std::string>());
  for (const char* want : {"service get-status", "service connect", "backend GET /api/config",
                           "provider POST /realms/demo/protocol/openid-connect/token"}) {
    EXPECT_TRUE(seen.count(want)) << want;
  }
}

}  // namespace
