// The setup hook's background pieces (public-address fetch, web-authentication
// handler) against real peers: an HTTPS server with a run-time CA, a silent
// listener, and the opener plug-in with a recording program. Each test
// builds its own applications and their shared objects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "base/url.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/opener.hpp"
#include "src/app/lib.hpp"
#include "src/app/web_auth.hpp"
#include "src/state/flow.hpp"
#include "src/state/shared_state.hpp"
#include "tests/common/forwarding_page.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/tls_server.hpp"
#include "tests/common/wait.hpp"

namespace {

using namespace std::chrono_literals;
using zv::test::TempDir;

// make_app registers the members of one Objects instance and hands the same pointers to the real
// setup hook, so a test sees the hook's effects by looking at those objects. Address tests run the
// fetch through setup or on its own, then read the cache, the log and the server's request count.
// Web-authentication tests call the handler directly and read what a small script, installed as
// the opener program, wrote down. Work in the background is awaited with a bound; that nothing
// happened is checked after a fixed pause, or at once where no program was started.
bool wait_until(const std::function<bool()>& done) {
  return zv::test::wait_until(done, "the expected state");
}

// The shared objects a test hands to its applications, and the runtime their
// tasks run on.
struct Objects {
  // Declared first, so it exists before the manager takes its executor and is destroyed after the
  // shared objects.
  zv::async::Runtime runtime;
  // Must come before the next two members, whose initialisers pass it on.
  std::shared_ptr<vorlix::state::FlowOrchestrator> flow =
      std::make_shared<vorlix::state::FlowOrchestrator>();
  std::shared_ptr<vorlix::auth::SharedAuth> auth =
      std::make_shared<vorlix::auth::SharedAuth>(vorlix::state::KeycloakConfig{}, flow);
  std::shared_ptr<vorlix::vpn::SharedVpn> vpn =
      std::make_shared<vorlix::vpn::SharedVpn>(runtime.executor(), flow);
  std::shared_ptr<vorlix::vpn::SharedWanIp> wan_ip = std::make_shared<vorlix::vpn::SharedWanIp>();

  // What the run routine hands the setup hook.
  vorlix::app::SetupHandles handles() { return {auth, vpn, wan_ip, runtime.executor()}; }
};

// Starts an application and returns its backend; ownership of the run goes to the caller through
// the first parameter. Passing fail_tray or an explicit set of handles means that setup is
// expected to fail.
zv::shell::headless::HeadlessBackend* make_app(
    std::unique_ptr<zv::shell::headless::HeadlessRun>& run, Objects& objects,
    vorlix::app::SetupOptions options, std::string opener_program = "/bin/true",
    bool fail_tray = false, std::optional<vorlix::app::SetupHandles> handles = std::nullopt) {
  namespace hl = zv::shell::headless;
  hl::HeadlessBackend* backend = nullptr;
  auto builder = hl::make_builder(backend);
  // The default program, /bin/true, succeeds without doing anything, so tests that are not about
  // the browser open none.
  builder.plugin(zv::shell::plugins::opener({.program = std::move(opener_program)}));
  builder.manage(objects.flow).manage(objects.auth).manage(objects.vpn).manage(objects.wan_ip);
  // Without an explicit set the hook gets the full one from objects. The managed objects stay
  // complete either way, so a dropped handle is missing only from what the hook was given. The
  // closure holds its own copies.
  builder.setup(
      [options, handles = handles.value_or(objects.handles())](const zv::shell::AppHandle& app) {
        return vorlix::app::setup(app, handles, options);
      });
  auto config = hl::test_config("test.zv.setup");
  config.default_window_icon = zv::shell::Icon{1, 1, {1, 2, 3, 4}};
  // Has to be armed before the run starts, because setup creates the tray during start-up.
  if (fail_tray) backend->fail_creation("tray", "no tray here");
  auto app = builder.build(std::move(config));
  EXPECT_TRUE(app.ok());
  run = std::make_unique<hl::HeadlessRun>(std::move(app).value(), backend,
                                          vorlix::app::RunEvents(objects.runtime.executor()));
  // An application whose setup fails never reaches the running state, so waiting for it is left
  // out and the caller waits for the exit code instead.
  if (!fail_tray && !handles) backend->wait_running();
  return backend;
}

// Reads the address under the cache's lock, since a fetch may be writing it from the runtime; an
// empty string means nothing was stored.
std::string cached(const std::shared_ptr<vorlix::vpn::SharedWanIp>& cache) {
  return zv::async::block_on(
      [](std::shared_ptr<vorlix::vpn::SharedWanIp> c) -> zv::async::Task<std::string> {
        auto locked = co_await c->lock();
        co_return locked->address;
      }(cache));
}

// Tells only whether a handler is set; it is not called.
bool handler_stored(const std::shared_ptr<vorlix::vpn::SharedVpn>& vpn) {
  return zv::async::block_on(
      [](std::shared_ptr<vorlix::vpn::SharedVpn> v) -> zv::async::Task<bool> {
        auto locked = co_await v->lock();
        co_return static_cast<bool>(locked->web_auth_handler);
      }(vpn));
}

struct WanIpServer {
  // Declared before the server, which is built from it.
  zv::test::TestPki pki;
  zv::test::TlsServer server{pki};
  // Atomic because the server's thread counts while the test thread reads.
  std::atomic<int> gets{0};
  // The three answer fields are read when a request arrives, so a test may fill them after
  // construction but must do it before the fetch starts.
  std::string body;
  int status = 200;
  std::string content_type = "text/plain";

  WanIpServer() {
    // The route is registered before start(), and it refers to this object, which therefore has to
    // stay where it is while the server runs.
    server.server().Get("/wan-ip", [this](const httplib::Request&, httplib::Response& res) {
      ++gets;
      res.status = status;
      res.set_content(body, content_type);
    });
    server.start();
  }
  vorlix::vpn::WanIpFetchOptions options() const {
    // The certificate comes from an authority made at run time, so the client is given that
    // authority as well; otherwise the TLS handshake would fail and no address would arrive.
    return {.url = server.base_url() + "/wan-ip",
            .connect_timeout = 2000ms,
            .total_timeout = 5000ms,
            .extra_ca_pem = pki.ca_pem()};
  }
};

TEST(Setup, StoresTheHandlerAndFetchesThePublicAddressOnce) {
  Objects objects;
  zv::log::Capture log;
  WanIpServer peer;
  // The line break is there on purpose: the stored address must come without it.
  peer.body = "203.0.113.7\n";
  std::unique_ptr<zv::shell::headless::HeadlessRun> run;
  make_app(run, objects, {.wan_ip = peer.options()});

  // The handler is in place when setup returns.
  EXPECT_TRUE(handler_stored(objects.vpn));
  // The fetch runs in the background, so the address may arrive after make_app has returned.
  ASSERT_TRUE(wait_until([&] { return cached(objects.wan_ip) == "203.0.113.7"; }))
      << "the cache never got the address";
  // One start-up, one request: the cache is not filled by repeated polling.
  EXPECT_EQ(peer.gets.load(), 1);
  EXPECT_TRUE(log.contains("[ipc] WAN IP: 203.0.113.7"));
}

TEST(Setup, AFailedTrayEndsSetupBeforeAnyTaskOrHandler) {
  Objects objects;
  WanIpServer peer;
  peer.body = "203.0.113.7";
  std::unique_ptr<zv::shell::headless::HeadlessRun> run;
  make_app(run, objects, {.wan_ip = peer.options()}, "/bin/true", /*fail_tray=*/true);
  // A setup that fails ends the run with code 1.
  EXPECT_EQ(run->wait(), 1);
  // Long enough for a fetch that was started by mistake to reach the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.gets.load(), 0);
  // The handler is missing too, which shows that the tray is created before the handler is
  // installed.
  EXPECT_FALSE(handler_stored(objects.vpn));
}

// The run routine hands the hook what it registered; a hook handed less
// stops the start-up as a failed tray does, before any task or handler,
// instead of going on without the token watcher.
TEST(Setup, AHookMissingAHandleFailsBeforeAnyTaskOrHandler) {
  using Handles = vorlix::app::SetupHandles;
  // Each entry pairs a label for failure messages with a function that empties exactly one handle.
  // Lambdas without captures convert to plain function pointers, so they fit in one array.
  const std::pair<const char*, void (*)(Handles&)> cases[] = {
      {"AuthManager", [](Handles& h) { h.auth.reset(); }},
      {"VpnManager", [](Handles& h) { h.vpn.reset(); }},
      {"WanIpCache", [](Handles& h) { h.wan_ip.reset(); }},
      {"executor", [](Handles& h) { h.executor = zv::async::Executor(); }},
  };
  for (const auto& [missing, drop] : cases) {
    SCOPED_TRACE(missing);
    Objects objects;
    WanIpServer peer;
    peer.body = "203.0.113.7";
    // Only this copy loses a handle. The objects themselves stay whole, so the manager can still
    // be asked below whether a handler was stored.
    Handles handles = objects.handles();
    drop(handles);
    std::unique_ptr<zv::shell::headless::HeadlessRun> run;
    make_app(run, objects, {.wan_ip = peer.options()}, "/bin/true", false, handles);
    // The same exit code as for a failed tray.
    EXPECT_EQ(run->wait(), 1);
    // Long enough for a fetch that was started by mistake to reach the server.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer.gets.load(), 0);
    EXPECT_FALSE(handler_stored(objects.vpn));
  }
}

// The fetch on its own, over the real HTTPS server.
std::string fetch(WanIpServer& peer, zv::log::Capture& log) {
  auto cache = std::make_shared<vorlix::vpn::SharedWanIp>();
  // Returns when the fetch is over, so the cache can be read right away without polling.
  zv::async::block_on(vorlix::vpn::fetch_wan_ip(cache, peer.options()));
  (void)log;
  return cached(cache);
}

TEST(PublicAddress, KeepsOnlyAnAddressFromTheAnswer) {
  zv::async::Runtime runtime;
  struct Case {
    std::string body;
    int status;
    std::string content_type;
    std::string stored;
  };
  // A byte order mark followed by the 11 characters of the address at two bytes each, 22 bytes.
  // The lengths are given because the text contains zero bytes, which would otherwise end it
  // early. Where a digit follows, the zero is written as three octal digits so that the digit is
  // not taken into the escape.
  const std::string utf16 = std::string("\xFF\xFE", 2) +
                            std::string("2\0000\0003\0.\0000\0.\0001\0001\0003\0.\0007\0", 22);
  const Case cases[] = {
      {"203.0.113.7\n", 200, "text/plain", "203.0.113.7"},
      {" 203.0.113.7 , 198.51.100.2 ", 200, "text/plain", "203.0.113.7"},
      {"2001:db8::1\r\n", 200, "text/plain", "2001:db8::1"},
      {"", 200, "text/plain", ""},
      {"  \n", 200, "text/plain", ""},
      {",203.0.113.7", 200, "text/plain", ""},
      {"203.0.113.7", 500, "text/plain", "203.0.113.7"},
      {utf16, 200, "application/octet-stream", "203.0.113.7"},
      {"<html>502</html>", 502, "text/html", ""},
      {"203.0.113.7\nX", 200, "text/plain", ""},
      {std::string(1 << 20, '1'), 200, "text/plain", ""},
  };
  for (const auto& c : cases) {
    zv::log::Capture log;
    WanIpServer peer;
    peer.body = c.body;
    peer.status = c.status;
    peer.content_type = c.content_type;
    // Only the first 40 characters are printed, because one body is a mebibyte long.
    EXPECT_EQ(fetch(peer, log), c.stored) << testing::PrintToString(c.body.substr(0, 40));
    // The address is logged exactly when it is stored, so a dropped answer leaves no such record.
    EXPECT_EQ(log.contains("[ipc] WAN IP:"), !c.stored.empty()) << c.body.substr(0, 40);
  }
}

TEST(PublicAddress, ASilentServiceStoresAndLogsNothing) {
  zv::async::Runtime runtime;
  zv::log::Capture log;
  zv::test::ConnectionProbe silent;
  auto cache = std::make_shared<vorlix::vpn::SharedWanIp>();
  // The peer never answers, so the call has to end through its own short limits; without them the
  // test would hang.
  zv::async::block_on(vorlix::vpn::fetch_wan_ip(
      cache, {.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/wan-ip",
              .connect_timeout = 200ms,
              .total_timeout = 400ms}));
  EXPECT_EQ(cached(cache), "");
  // No record of any level is expected, so the failed fetch stays entirely silent.
  EXPECT_TRUE(log.lines().empty());
}

// --- the web-authentication handler -------------------------------------------

struct Opened {
  // The two paths below are built from this folder, so it has to be declared first.
  TempDir dir;
  std::filesystem::path record = dir.path() / "opened";
  std::filesystem::path program = dir.path() / "open";
  Opened() {
    // The script appends every argument it gets as a line of its own, so a second call or an extra
    // argument would show up in the text. The stream is a temporary that closes at the end of the
    // statement, so the file is complete before it is made executable and run.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
    ::chmod(program.c_str(), 0755);
  }
  // What was opened, a forwarding page as the address it forwards to.
  std::string text() const {
    // Before the script has run there is no file; the read loop then ends at once and the result
    // is empty.
    std::ifstream in(record);
    std::string out, line;
    // A line that starts with a slash is the path of a local forwarding page, so it is replaced by
    // the address the page leads to. The tests can then compare web addresses either way.
    while (std::getline(in, line))
      out += (line.starts_with("/") ? zv::test::forwarded_address(line) : line) + "\n";
    return out;
  }
};

std::string vpn_flow_json(const Objects& objects) {
  return vorlix::state::to_json(objects.flow->snapshot().vpn).dump();
}

// Brings the flow to the wanted state whatever it was before, by first resetting it through Error
// and Disconnected.
void move_vpn_flow_to(const Objects& objects, vorlix::state::VpnFlowState state) {
  // Error is accepted from every state and leads to disconnected.
  auto& o = *objects.flow;
  o.transition_vpn(vorlix::state::vpn_flow::Error{"reset"});
  o.transition_vpn(vorlix::state::vpn_flow::Disconnected{});
  // After the reset the flow is already disconnected, so a further move is made only for another
  // target.
  if (!std::holds_alternative<vorlix::state::vpn_flow::Disconnected>(state))
    o.transition_vpn(state);
}

TEST(WebAuth, OpensOnlyHttpsInTheParsersFormAndAlwaysRecordsTheAddress) {
  struct Case {
    std::string received;
    std::string opened;
    std::string record;
  };
  // The parser's own error text is taken at run time, so the expected record follows its wording.
  auto parse_error = zv::url::Url::parse("not a url");
  ASSERT_FALSE(parse_error.ok());
  // The opened form is the parser's, not the received text: the host is lower-cased, an empty path
  // becomes "/", the default port 443 is dropped and "/a/../b" becomes "/b". An empty second field
  // means that nothing may be opened, and the third is then the expected record.
  const Case cases[] = {
      {"HTTPS://VPN.Example.COM", "https://vpn.example.com/", ""},
      {"https://vpn.example.com:443/a/../b?s=1", "https://vpn.example.com/b?s=1", ""},
      {"http://vpn.example.com/x", "", "[vpn] WebAuth URL rejected (non-HTTPS scheme): http"},
      {"javascript:alert(1)", "", "[vpn] WebAuth URL rejected (non-HTTPS scheme): javascript"},
      {"not a url", "", "[vpn] WebAuth URL parse failed: " + parse_error.error()},
  };
  for (const auto& c : cases) {
    zv::log::Capture log;
    Opened opener;
    Objects objects;
    std::unique_ptr<zv::shell::headless::HeadlessRun> run;
    // Setup still starts its address fetch, so it is pointed at the loopback interface and
    // contacts no outside host.
    make_app(run, objects, {.wan_ip = {.url = "https://127.0.0.1:9/wan-ip"}},
             opener.program.string());
    // The move to AuthPending is accepted from Connecting; from Disconnected it would be refused,
    // as the next test shows.
    move_vpn_flow_to(objects, vorlix::state::vpn_flow::Connecting{});

    vorlix::app::open_web_auth_url(run->handle(), c.received);

    // The flow carries the address exactly as received, even when it is not HTTPS or cannot be
    // parsed.
    EXPECT_EQ(vpn_flow_json(objects),
              vorlix::state::to_json(
                  vorlix::state::VpnFlowState{vorlix::state::vpn_flow::AuthPending{c.received}})
                  .dump())
        << c.received;
    EXPECT_TRUE(log.contains("[vpn] WebAuth URL received, opening in system browser"));
    if (!c.opened.empty()) {
      // The opener is a separate process, so its output can appear after the handler has returned.
      EXPECT_TRUE(wait_until([&] { return opener.text() == c.opened + "\n"; }))
          << c.received << " opened " << opener.text();
    } else {
      // The opener was never started, so nothing can arrive later.
      EXPECT_EQ(opener.text(), "") << c.received;
      EXPECT_TRUE(log.contains(c.record)) << c.received;
    }
  }
}

TEST(WebAuth, ARejectedTransitionStillOpensAndAMissingBrowserIsLogged) {
  // Shared by both parts, so the second one starts from the state the first left and has to reset
  // it.
  Objects objects;
  {
    zv::log::Capture log;
    Opened opener;
    std::unique_ptr<zv::shell::headless::HeadlessRun> run;
    make_app(run, objects, {.wan_ip = {.url = "https://127.0.0.1:9/wan-ip"}},
             opener.program.string());
    move_vpn_flow_to(objects, vorlix::state::vpn_flow::Disconnected{});
    // The query is there to be followed: the browser must get it in full, while the flow's record
    // below shows the address without it.
    vorlix::app::open_web_auth_url(run->handle(), "https://vpn.example.com/auth?ticket=secret");
    EXPECT_TRUE(wait_until(
        [&] { return opener.text() == "https://vpn.example.com/auth?ticket=secret\n"; }));
    // The refused transition is only logged. The wait above has already shown that the browser was
    // started regardless.
    EXPECT_TRUE(
        log.contains("[flow] illegal vpn transition: Disconnected → AuthPending { "
                     "challenge_url: \"https://vpn.example.com/auth\" }"));
    // The refusal leaves the state as it was.
    EXPECT_EQ(vpn_flow_json(objects), R"({"state":"disconnected"})");
  }
  {
    zv::log::Capture log;
    // A fresh, empty folder guarantees that the program named below does not exist.
    TempDir dir;
    std::unique_ptr<zv::shell::headless::HeadlessRun> run;
    make_app(run, objects, {.wan_ip = {.url = "https://127.0.0.1:9/wan-ip"}},
             (dir.path() / "no-such-browser").string());
    move_vpn_flow_to(objects, vorlix::state::vpn_flow::Connecting{});
    vorlix::app::open_web_auth_url(run->handle(), "https://vpn.example.com/auth");
    // Checked without waiting, because a program that cannot be started is reported before the
    // handler returns.
    EXPECT_TRUE(
        log.contains("[vpn] WebAuth system-browser open failed (No such file or directory "
                     "(os error 2)) — openvpn3 will time out at server-side auth_pending"));
  }
}

}  // namespace
