// The sign-in tests' fixture: a real OpenID provider and the scripted browser
// as the opener's program (both costly to start) for each suite, and for
// each test a core of its own (flows at rest, a sign-in state pointing at the
// provider, a VPN manager on a scripted service of its own).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.hpp"
#include "base/url.hpp"
#include "src/auth/auth.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/flow.hpp"
#include "src/vpn/vpn.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/common/oidc_peer.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/user_agent.hpp"
#include "tests/common/wait.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
using namespace vorlix::vpn;

using namespace std::chrono_literals;
using nlohmann::json;
using zv::async::block_on;
using zv::async::Task;
using zv::test::eventually;

// What a suite of sign-in tests shares, as costly to start as it is: the
// provider, the scripted browser the opener starts, and a client for the
// provider's test endpoints.
template <class Provider>
struct SignInWorld {
  Provider peer;
  zv::test::ScriptedUserAgent agent{peer.ca_pem()};
  zv::http::Client client = [this] {
    zv::http::ClientOptions o;
    o.extra_ca_pem = peer.ca_pem();
    o.total_timeout = 20s;
    return std::move(zv::http::Client::build(o)).value();
  }();

  // The peer's test endpoints.
  json requests() {
    auto r = client.send(zv::http::Request::get(peer.base_url() + "/peer/requests"));
    return r.ok() ? json::parse(r->body, nullptr, false) : json();
  }
  void post(const std::string& path) {
    (void)client.send(zv::http::Request::post(peer.base_url() + path));
  }
};

// The sign-in tests against `Provider` (zv::test::OidcPeer or a program of
// the same start-up): the provider for the whole suite, and per test a core
// of its own whose sign-in state points at the provider and whose VPN
// manager talks to a scripted service of the test's own.
template <class Provider>
class SignInWith : public ::testing::Test {
 public:
  using World = SignInWorld<Provider>;

  static void SetUpTestSuite() { world_ = std::make_unique<World>(); }
  static void TearDownTestSuite() { world_.reset(); }

  static World& world() { return *world_; }
  static KeycloakConfig peer_keycloak() {
    const auto& peer = world().peer;
    return {peer.base_url(), "zarn", "zarn-vorlix-native", peer.logged_out_url()};
  }
  CorePeer& core() { return *core_; }

 protected:
  void SetUp() override {
    auto& w = world();
    w.agent.reset();
    w.post("/peer/requests/clear");
    w.post("/peer/keep-vpn-access");
    tmp_.emplace();
    dir_ = tmp_->path().string();
    fake_ = std::make_unique<zv::fake::FakeService>(dir_ + "/service.sock");
    CorePeerOptions o;
    o.opener_program = w.agent.program();
    o.pipe.emplace();
    o.pipe->pipe.path = dir_ + "/service.sock";
    o.pipe->pipe.expected_uid = ::getuid();
    o.keycloak = peer_keycloak();
    o.auth.http.extra_ca_pem = w.peer.ca_pem();
    core_ = std::make_unique<CorePeer>(std::move(o));
    ipc_ = core_->ipc;
    for (const char* e : {"flow:auth", "flow:vpn", "vorlix:state-change", "vorlix:pkce-started"})
      core_->listen(e);
    rebase();
  }

  void TearDown() override {
    cancel_sign_in();  // ends a listener the test left running
    fake_.reset();
    (void)eventually([&] { return !block_on(ipc_->is_connected()); });
    ipc_.reset();
    core_.reset();
    tmp_.reset();
  }

  // Cancels a running attempt's listener.
  void cancel_sign_in() {
    block_on([](std::shared_ptr<SharedAuth> auth) -> Task<void> {
      auto locked = co_await auth->lock();
      if (locked->login_cancel) locked->login_cancel->send({});
    }(core().auth));
  }

  // A test's own provider (a scripted one) or clocks: a fresh sign-in state
  // in the place of the core's (a running attempt's listener is cancelled
  // first).
  void reset_auth(KeycloakConfig keycloak, std::string ca = world().peer.ca_pem(),
                  AuthClocks clocks = {}) {
    AuthOptions options;
    options.http.extra_ca_pem = std::move(ca);
    options.clocks = std::move(clocks);
    options.flow = core().flow;
    block_on([](std::shared_ptr<SharedAuth> auth, KeycloakConfig k, AuthOptions o) -> Task<void> {
      auto locked = co_await auth->lock();
      if (locked->login_cancel) locked->login_cancel->send({});
      const auto attempt = locked->login_attempt;
      *locked = AuthManager(std::move(k), std::move(o));
      locked->login_attempt = attempt + 1000;  // no older task is current any more
    }(core().auth, std::move(keycloak), std::move(options)));
  }

  template <class F>
  auto with_auth(F fn) {
    return block_on([](std::shared_ptr<SharedAuth> auth,
                       F fn) -> Task<decltype(fn(std::declval<AuthManager&>()))> {
      auto locked = co_await auth->lock();
      co_return fn(*locked);
    }(core().auth, std::move(fn)));
  }

  zv::shell::CallReply call(const std::string& command, json args = json::object()) {
    return core().backend->call(command, std::move(args));
  }

  std::vector<std::string> since(const std::string& event) {
    core().backend->sync();
    auto all = core().backend->events();
    std::vector<std::string> out;
    for (std::size_t i = mark_; i < all.size(); ++i)
      if (all[i].event == event) out.push_back(all[i].payload);
    return out;
  }
  std::vector<json> flow_auth() {
    std::vector<json> out;
    for (const auto& p : since("flow:auth")) out.push_back(json::parse(p));
    return out;
  }
  std::vector<std::string> flow_auth_states() {
    std::vector<std::string> out;
    for (const auto& j : flow_auth()) out.push_back(j["state"]);
    return out;
  }
  std::vector<std::string> screens() { return since("vorlix:state-change"); }
  bool flow_reaches(const std::string& state, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          auto s = flow_auth_states();
          return !s.empty() && s.back() == state;
        },
        limit);
  }
  void rebase() {
    core().backend->sync();
    mark_ = core().backend->events().size();
  }

  // Signs in through the browser against the provider; the address opened.
  std::string sign_in(const std::string& hint = "") {
    json args = json::object();
    if (!hint.empty()) args["email"] = hint;
    const zv::shell::CallReply reply = call("auth_begin_login", args);
    EXPECT_TRUE(reply.ok) << reply.data;
    EXPECT_TRUE(flow_reaches("authenticated")) << ::testing::PrintToString(flow_auth_states());
    // The screen change to preflight comes last; a test that rebases right
    // after must not see it arrive late.
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& s : screens())
            if (json::parse(s).value("screen", "") == "preflight") return true;
          return false;
        },
        30s))
        << ::testing::PrintToString(screens());
    return reply.ok ? json::parse(reply.data).get<std::string>() : std::string();
  }

  std::optional<zv::test::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<zv::fake::FakeService> fake_;
  std::unique_ptr<CorePeer> core_;
  std::shared_ptr<VpnIpcClient> ipc_;
  std::size_t mark_ = 0;

 private:
  inline static std::unique_ptr<World> world_;
};

// The sign-in tests against the first provider.
using SignInTest = SignInWith<zv::test::OidcPeer>;

// The query pairs of an address, in order.
inline zv::url::Pairs query_pairs(const std::string& address) {
  auto url = zv::url::Url::parse(address);
  return url ? url->query_pairs() : zv::url::Pairs{};
}
inline std::string query_value(const std::string& address, const std::string& name) {
  for (auto& [k, v] : query_pairs(address))
    if (k == name) return v;
  return {};
}

}  // namespace vorlix::testing
