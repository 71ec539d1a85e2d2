// One core for the whole program, with the real OpenID provider and the
// scripted browser as the opener's program (all three costly to start),
// shared by the sign-in tests;
// each test gets a fresh sign-in state pointing at the provider, a fresh VPN
// manager on a scripted service of its own, and the flows back at rest.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// The provider of the program's sign-in world; a program of other sign-in
// tests (another provider) sets its own before the first test runs.
inline std::function<std::unique_ptr<zv::test::OidcPeer>()> sign_in_provider = [] {
  return std::make_unique<zv::test::OidcPeer>();
};

struct SignInWorld {
  std::unique_ptr<zv::test::OidcPeer> provider = sign_in_provider();
  zv::test::OidcPeer& peer = *provider;
  zv::test::ScriptedUserAgent agent{peer.ca_pem()};
  CorePeer core{agent.program()};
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

inline SignInWorld& world() {
  // Never destroyed: tasks and listener threads of the last test may still run at exit.
  static SignInWorld* w = [] {
    auto* p = new SignInWorld;
    for (const char* e : {"flow:auth", "flow:vpn", "vorlix:state-change", "vorlix:pkce-started"})
      p->core.listen(e);
    // Its peer ends with the process (its standard input); its folders go at exit.
    static const std::vector<std::string> folders = {p->peer.dir(), p->agent.dir()};
    std::atexit([] {
      std::error_code ec;
      for (const auto& f : folders) std::filesystem::remove_all(f, ec);
    });
    return p;
  }();
  return *w;
}

inline KeycloakConfig peer_keycloak() {
  const auto& peer = world().peer;
  return {peer.base_url(), "zarn", "zarn-vorlix-native", peer.logged_out_url()};
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& w = world();
    w.agent.reset();
    w.post("/peer/requests/clear");
    w.post("/peer/keep-vpn-access");
    tmp_.emplace();
    dir_ = tmp_->path().string();
    fake_ = std::make_unique<zv::fake::FakeService>(dir_ + "/service.sock");
    VpnIpcClient::Options o;
    o.pipe.path = dir_ + "/service.sock";
    o.pipe.expected_uid = ::getuid();
    ipc_ = std::make_shared<VpnIpcClient>(o);
    reset_auth(peer_keycloak());
    block_on([](std::shared_ptr<SharedVpn> vpn, std::shared_ptr<VpnIpcClient> ipc) -> Task<void> {
      auto locked = co_await vpn->lock();
      auto flow = locked->flow;
      *locked = VpnManager(std::move(flow), std::move(ipc));
    }(w.core.vpn, ipc_));
    auto& flow = *w.core.flow;
    if (!std::holds_alternative<auth_flow::LoggedOut>(flow.snapshot().auth))
      flow.transition_auth(auth_flow::LoggedOut{});
    flow.transition_vpn(vpn_flow::Error{"reset"});
    flow.transition_vpn(vpn_flow::Disconnected{});
    w.core.backend->sync();
    mark_ = w.core.backend->events().size();
  }

  void TearDown() override {
    reset_auth(peer_keycloak());  // ends a listener the test left running
    fake_.reset();
    (void)eventually([&] { return !block_on(ipc_->is_connected()); });
    tmp_.reset();
  }

  // A fresh sign-in state (a running attempt's listener is cancelled first).
  void reset_auth(KeycloakConfig keycloak, std::string ca = world().peer.ca_pem(),
                  AuthClocks clocks = {}) {
    AuthOptions options;
    options.http.extra_ca_pem = std::move(ca);
    options.clocks = std::move(clocks);
    options.flow = world().core.flow;
    block_on([](std::shared_ptr<SharedAuth> auth, KeycloakConfig k, AuthOptions o) -> Task<void> {
      auto locked = co_await auth->lock();
      if (locked->login_cancel) locked->login_cancel->send({});
      const auto attempt = locked->login_attempt;
      *locked = AuthManager(std::move(k), std::move(o));
      locked->login_attempt = attempt + 1000;  // no older task is current any more
    }(world().core.auth, std::move(keycloak), std::move(options)));
  }

  template <class F>
  auto with_auth(F fn) {
    return block_on([](std::shared_ptr<SharedAuth> auth,
                       F fn) -> Task<decltype(fn(std::declval<AuthManager&>()))> {
      auto locked = co_await auth->lock();
      co_return fn(*locked);
    }(world().core.auth, std::move(fn)));
  }

  zv::shell::CallReply call(const std::string& command, json args = json::object()) {
    return world().core.backend->call(command, std::move(args));
  }

  std::vector<std::string> since(const std::string& event) {
    world().core.backend->sync();
    auto all = world().core.backend->events();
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
    world().core.backend->sync();
    mark_ = world().core.backend->events().size();
  }

  // Signs in through the browser against the provider; the address opened.
  std::string sign_in(const std::string& hint = "") {
    json args = json::object();
    if (!hint.empty()) args["email"] = hint;
    auto reply = call("auth_begin_login", args);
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
  std::shared_ptr<VpnIpcClient> ipc_;
  std::size_t mark_ = 0;
};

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
