#include "src/state/flow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace {

using namespace vorlix;
using namespace vorlix::state;

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;

  FlowOrchestrator::Emitter emitter() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::move(payload));
    };
  }
};

// One machine's table, written out as the product defines it: for each
// current variant, the requested variants it accepts.
using Accepted = std::map<std::string, std::set<std::string>>;

template <class S>
struct Machine {
  std::string name;                   // "vpn", "auth", …
  std::string event;                  // "flow:vpn", …
  std::vector<S> samples;             // one value per variant, declared order
  std::vector<std::vector<S>> paths;  // legal steps from the initial state to each variant
  Accepted accepted;
  void (FlowOrchestrator::*move)(S);
  S FlowSnapshot::*slot;
};

template <class S>
void check_every_pair(const Machine<S>& m) {
  ASSERT_EQ(m.samples.size(), m.paths.size());
  std::size_t accepted_pairs = 0;
  for (const auto& from : m.samples) {
    for (const auto& to : m.samples) {
      const std::string from_name(state_name(from)), to_name(state_name(to));
      SCOPED_TRACE(m.name + ": " + from_name + " -> " + to_name);
      Recorder rec;
      FlowOrchestrator o(rec.emitter());
      for (const auto& step : m.paths[from.index()]) (o.*m.move)(step);
      const S before = o.snapshot().*m.slot;
      ASSERT_EQ(state_name(before), from_name) << "path does not reach the variant";
      rec.events.clear();

      zv::log::Capture capture;
      (o.*m.move)(to);
      const S after = o.snapshot().*m.slot;
      if (m.accepted.at(from_name).count(to_name)) {
        ++accepted_pairs;
        EXPECT_EQ(after, to);
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].first, m.event);
        EXPECT_EQ(rec.events[0].second, dump(to_json(to)));
        EXPECT_TRUE(capture.lines().empty());
      } else {
        EXPECT_EQ(after, before);
        EXPECT_TRUE(rec.events.empty());
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, zv::log::Level::Error);
        EXPECT_EQ(lines[0].target, "zarn_vorlix_lib::flow");
        EXPECT_EQ(lines[0].message, "[flow] illegal " + m.name + " transition: " +
                                        diagnostic(before) + " \xE2\x86\x92 " + diagnostic(to));
      }
    }
  }
  std::size_t listed = 0;
  for (const auto& [from, tos] : m.accepted) listed += tos.size();
  EXPECT_EQ(accepted_pairs, listed);
}

TEST(FlowOrchestrator, VpnMachineAcceptsExactlyItsTable) {
  using namespace vpn_flow;
  // Paths use other field values than the samples, so an accepted request for
  // the same variant visibly replaces the stored value.
  Machine<VpnFlowState> m{
      "vpn",
      "flow:vpn",
      {Disconnected{}, Connecting{ConnectStep::TunnelUp}, AuthPending{"https://vpn.example/second"},
       Connected{1700000000, "Frankfurt", "10.8.0.2", "10.8.0.1"}, Reconnecting{1}, Disconnecting{},
       Error{"second"}},
      {{},
       {Connecting{ConnectStep::Resolving}},
       {Connecting{ConnectStep::Resolving}, AuthPending{"https://vpn.example/first?s=1"}},
       {Connecting{ConnectStep::Resolving}, Connected{1, "A", "10.0.0.9", std::nullopt}},
       {Connecting{ConnectStep::Resolving}, Connected{1, "A", "10.0.0.9", std::nullopt},
        Reconnecting{7}},
       {Connecting{ConnectStep::Resolving}, Disconnecting{}},
       {Error{"first"}}},
      {{"disconnected", {"disconnected", "connecting", "error"}},
       {"connecting", {"connecting", "auth_pending", "connected", "disconnecting", "error"}},
       {"auth_pending", {"connecting", "auth_pending", "disconnecting", "error"}},
       {"connected", {"reconnecting", "disconnecting", "error"}},
       {"reconnecting", {"connected", "disconnecting", "error"}},
       {"disconnecting", {"disconnected", "error"}},
       {"error", {"disconnected", "error"}}},
      &FlowOrchestrator::transition_vpn,
      &FlowSnapshot::vpn};
  check_every_pair(m);
}

TEST(FlowOrchestrator, AuthMachineAcceptsExactlyItsTable) {
  using namespace auth_flow;
  Machine<AuthFlowState> m{
      "auth",
      "flow:auth",
      {LoggedOut{}, Authenticating{"https://idp.example/auth?state=2", 40001},
       Authenticated{"anna@example.com", 2, 1700000000000}, Refreshing{"anna@example.com", 2},
       Error{"Token-Austausch fehlgeschlagen", true}},
      {{},
       {Authenticating{"https://idp.example/auth?state=1", 40000}},
       {Authenticating{"https://idp.example/auth?state=1", 40000},
        Authenticated{"bob@example.com", std::nullopt, 5}},
       {Authenticating{"https://idp.example/auth?state=1", 40000},
        Authenticated{"bob@example.com", std::nullopt, 5}, Refreshing{"bob@example.com", 1}},
       {Authenticating{"https://idp.example/auth?state=1", 40000}, Error{"first", false}}},
      {{"logged_out", {"authenticating"}},
       {"authenticating", {"logged_out", "authenticated", "error"}},
       {"authenticated", {"logged_out", "refreshing"}},
       {"refreshing", {"authenticated", "logged_out"}},
       {"error", {"logged_out", "authenticating"}}},
      &FlowOrchestrator::transition_auth,
      &FlowSnapshot::auth};
  check_every_pair(m);
}

TEST(FlowOrchestrator, PreflightMachineAcceptsExactlyItsTable) {
  using namespace preflight_flow;
  const std::vector<CheckResult> checks = {{"VPN-Berechtigung", true, "vpn-access Gruppe"}};
  Machine<PreflightFlowState> m{"preflight",
                                "flow:preflight",
                                {Idle{}, Running{PreflightPhase::Config, 2, 3}, Ready{checks},
                                 Failed{checks, "VPN-Dienst: Dienst nicht erreichbar"}},
                                {{},
                                 {Running{PreflightPhase::Auth, 0, 3}},
                                 {Running{PreflightPhase::Auth, 0, 3}, Ready{}},
                                 {Running{PreflightPhase::Auth, 0, 3}, Failed{{}, "first"}}},
                                {{"idle", {"running"}},
                                 {"running", {"running", "ready", "failed"}},
                                 {"ready", {"idle", "running"}},
                                 {"failed", {"idle", "running"}}},
                                &FlowOrchestrator::transition_preflight,
                                &FlowSnapshot::preflight};
  check_every_pair(m);
}

TEST(FlowOrchestrator, UpdateMachineAcceptsExactlyItsTable) {
  using namespace update_flow;
  Machine<UpdateFlowState> m{
      "update",
      "flow:update",
      {Idle{}, Checking{}, Available{"0.14.0", "Neu"}, Downloading{100, "0.14.0"}, Ready{"0.14.0"},
       Applying{}, Error{UpdatePhase::Apply, "second"}},
      {{},
       {Checking{}},
       {Checking{}, Available{"0.13.9", "Alt"}},
       {Checking{}, Available{"0.13.9", "Alt"}, Downloading{0, "0.13.9"}},
       {Checking{}, Available{"0.13.9", "Alt"}, Downloading{0, "0.13.9"}, Ready{"0.13.9"}},
       {Checking{}, Available{"0.13.9", "Alt"}, Downloading{0, "0.13.9"}, Ready{"0.13.9"},
        Applying{}},
       {Error{UpdatePhase::Check, "first"}}},
      {{"idle", {"checking", "error"}},
       {"checking", {"idle", "available", "error"}},
       {"available", {"idle", "downloading", "error"}},
       {"downloading", {"idle", "downloading", "ready", "error"}},
       {"ready", {"applying", "idle", "error"}},
       {"applying", {"error"}},
       {"error", {"idle", "error"}}},
      &FlowOrchestrator::transition_update,
      &FlowSnapshot::update};
  check_every_pair(m);
}

TEST(FlowOrchestrator, RejectionRecordShowsBothStatesWithoutPersonalData) {
  Recorder rec;
  FlowOrchestrator o(rec.emitter());
  o.transition_preflight(preflight_flow::Running{PreflightPhase::Auth, 0, 3});
  o.transition_preflight(preflight_flow::Running{PreflightPhase::Network, 1, 3});
  o.transition_auth(
      auth_flow::Authenticating{"https://idp.example/auth?login_hint=anna%40x.de", 4});
  o.transition_auth(auth_flow::Authenticated{"anna@example.com", 2, 9});
  zv::log::Capture capture;
  o.transition_preflight(preflight_flow::Idle{});
  o.transition_auth(
      auth_flow::Authenticating{"https://idp.example/auth?login_hint=anna%40x.de", 5});
  EXPECT_EQ(capture.messages(zv::log::Level::Error),
            (std::vector<std::string>{
                "[flow] illegal preflight transition: Running { phase: Network, completed: 1, "
                "total: 3 } \xE2\x86\x92 Idle",
                "[flow] illegal auth transition: Authenticated { email: \"a***@example.com\", acr: "
                "Some(2), expires_at: 9 } \xE2\x86\x92 Authenticating { auth_url: "
                "\"https://idp.example/auth\", port: 5 }"}));
  // The page still gets the full values of accepted states.
  EXPECT_EQ(
      rec.events[2].second,
      R"({"state":"authenticating","auth_url":"https://idp.example/auth?login_hint=anna%40x.de","port":4})");
}

TEST(FlowOrchestrator, EmitsAfterReleasingTheLockSoListenersMaySnapshot) {
  FlowOrchestrator* self = nullptr;
  std::vector<FlowSnapshot> seen;
  FlowOrchestrator o([&](std::string_view, std::string) { seen.push_back(self->snapshot()); });
  self = &o;
  o.transition_vpn(vpn_flow::Connecting{ConnectStep::Resolving});
  o.transition_auth(auth_flow::Authenticating{"https://idp.example/auth", 1});
  o.transition_preflight(preflight_flow::Running{PreflightPhase::Auth, 0, 3});
  o.transition_update(update_flow::Checking{});
  ASSERT_EQ(seen.size(), 4u);
  // Each listener already sees the state it is told about.
  EXPECT_EQ(state_name(seen[0].vpn), "connecting");
  EXPECT_EQ(state_name(seen[1].auth), "authenticating");
  EXPECT_EQ(state_name(seen[2].preflight), "running");
  EXPECT_EQ(state_name(seen[3].update), "checking");
}

TEST(FlowOrchestrator, FailingEmitterKeepsTheAcceptedState) {
  FlowOrchestrator o([](std::string_view, std::string) { throw std::runtime_error("gone"); });
  o.transition_vpn(vpn_flow::Error{"x"});
  EXPECT_EQ(o.snapshot().vpn, VpnFlowState(vpn_flow::Error{"x"}));
}

TEST(FlowOrchestrator, SnapshotsNeverMixTwoStatesOfOneMachine) {
  Recorder rec;
  FlowOrchestrator o(rec.emitter());
  o.transition_preflight(preflight_flow::Running{PreflightPhase::Auth, 0, 3});
  // A writer flips between two running states whose fields belong together.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      o.transition_preflight(i % 2 ? preflight_flow::Running{PreflightPhase::Network, 1, 3}
                                   : preflight_flow::Running{PreflightPhase::Config, 2, 3});
    }
    stop = true;
  });
  // A mixed snapshot ends the reading, never the test with the writer running.
  bool mixed = false;
  while (!stop && !mixed) {
    auto s = o.snapshot();
    const auto& r = std::get<preflight_flow::Running>(s.preflight);
    mixed = static_cast<int>(r.completed) != static_cast<int>(r.phase);
  }
  writer.join();
  EXPECT_FALSE(mixed) << "a snapshot mixed two running states";
}

TEST(FlowOrchestrator, TwoMoversLeaveTheLastAnnouncedStateTheStoredOne) {
  // Every round two threads move one machine at once, each to a state the
  // other's accepts; whichever is stored last must be the last announced.
  Recorder rec;
  FlowOrchestrator o(rec.emitter());
  const VpnFlowState a = vpn_flow::Connecting{ConnectStep::Resolving};
  const VpnFlowState b = vpn_flow::Connecting{ConnectStep::TunnelUp};
  o.transition_vpn(a);
  constexpr int kRounds = 4000;
  std::barrier round(3);
  auto mover = [&](const VpnFlowState& to) {
    for (int i = 0; i < kRounds; ++i) {
      round.arrive_and_wait();
      o.transition_vpn(to);
      round.arrive_and_wait();
    }
  };
  std::thread first(mover, a);
  std::thread second(mover, b);
  int apart = 0;
  for (int i = 0; i < kRounds; ++i) {
    round.arrive_and_wait();
    round.arrive_and_wait();
    std::lock_guard lock(rec.mutex);
    if (rec.events.back().second != dump(to_json(o.snapshot().vpn))) ++apart;
  }
  first.join();
  second.join();
  EXPECT_EQ(apart, 0) << "rounds whose last announcement was not the stored state";
  EXPECT_EQ(rec.events.size(), 1u + 2u * kRounds);
}

TEST(FlowOrchestrator, AnEmitterMayMoveMachinesAndTheirAnnouncementsFollowItsOwn) {
  FlowOrchestrator* self = nullptr;
  std::vector<std::pair<std::string, std::string>> seen;
  std::size_t seen_inside = 0;
  FlowOrchestrator o([&](std::string_view event, std::string payload) {
    seen.emplace_back(std::string(event), std::move(payload));
    if (seen.size() != 1) return;
    // The machine being announced, another one and a plain event, all from
    // inside the first announcement.
    self->transition_vpn(vpn_flow::Connecting{ConnectStep::TunnelUp});
    self->transition_auth(auth_flow::Authenticating{"https://idp.example/auth", 1});
    self->emit("vorlix:state-change", "{}");
    seen_inside = seen.size();
  });
  self = &o;
  o.transition_vpn(vpn_flow::Connecting{ConnectStep::Resolving});
  EXPECT_EQ(seen_inside, 1u) << "an announcement went out inside the one before it";
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      seen,
      (Seen{
          {"flow:vpn", dump(to_json(VpnFlowState(vpn_flow::Connecting{ConnectStep::Resolving})))},
          {"flow:vpn", dump(to_json(VpnFlowState(vpn_flow::Connecting{ConnectStep::TunnelUp})))},
          {"flow:auth",
           dump(to_json(AuthFlowState(auth_flow::Authenticating{"https://idp.example/auth", 1})))},
          {"vorlix:state-change", "{}"},
      }));
  EXPECT_EQ(o.snapshot().vpn, VpnFlowState(vpn_flow::Connecting{ConnectStep::TunnelUp}));
}

TEST(FlowOrchestrator, AMoverNeverWaitsWhileAnotherThreadAnnounces) {
  // The first announcement is held inside the emitter; a second thread's
  // move must return meanwhile, and its state goes out right after.
  std::mutex mutex;
  std::vector<std::string> sent;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  FlowOrchestrator o([&](std::string_view, std::string payload) {
    {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(payload));
    }
    if (calls++ == 0) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(30));
    }
  });
  const VpnFlowState first = vpn_flow::Connecting{ConnectStep::Resolving};
  const VpnFlowState second = vpn_flow::Connecting{ConnectStep::TunnelUp};
  std::thread holder([&] { o.transition_vpn(first); });
  const bool held =
      entered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto mover = std::async(std::launch::async, [&] { o.transition_vpn(second); });
  const bool returned = mover.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::size_t sent_while_held = 0;
  {
    std::lock_guard lock(mutex);
    sent_while_held = sent.size();
  }
  const VpnFlowState stored_while_held = o.snapshot().vpn;
  release.set_value();
  holder.join();
  mover.get();

  ASSERT_TRUE(held) << "the emitter was never called";
  EXPECT_TRUE(returned) << "the second mover waited for the first announcement";
  EXPECT_EQ(stored_while_held, second);
  EXPECT_EQ(sent_while_held, 1u);
  // The holder's thread sent both before its own move returned.
  EXPECT_EQ(sent, (std::vector<std::string>{dump(to_json(first)), dump(to_json(second))}));
}

}  // namespace
