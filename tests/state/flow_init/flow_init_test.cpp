// The process-wide orchestrator, from before flow::init to after a second
// init. This program holds nothing else, so the tests below see the slot as
// the program's start-up does; they run in this order and each also holds
// when run alone.
#include <gtest/gtest.h>

#include "tests/common/core_peer.hpp"

namespace {

using namespace vorlix;
using namespace vorlix::state;
using namespace vorlix::app;
using vorlix::testing::CorePeer;

TEST(FlowInit, BeforeInitEveryUseStopsWithTheProgrammingErrorText) {
  try {
    flow::orchestrator();
    GTEST_SKIP() << "the orchestrator exists already (not a fresh process)";
  } catch (const flow::NotInitialized& e) {
    EXPECT_STREQ(e.what(), "FlowOrchestrator not initialized — call flow::init() in setup()");
  }
  // The page's flow_snapshot answers with the same text. This peer's setup
  // hook is not run until after the call: build a core without one.
  namespace hl = zv::shell::headless;
  zv::async::Runtime runtime;
  hl::HeadlessBackend* backend = nullptr;
  auto builder = hl::make_builder(backend);
  builder.invoke_handler([](zv::shell::Invoke& call) { return invoke_handler(call); });
  auto app = builder.build(hl::test_config("test.zv.flow-init"));
  ASSERT_TRUE(app.ok()) << app.error();
  hl::HeadlessRun run(std::move(*app), backend);
  backend->wait_running();
  EXPECT_EQ(backend->call("flow_snapshot"),
            (zv::shell::CallReply{
                false, "FlowOrchestrator not initialized — call flow::init() in setup()"}));
}

TEST(FlowInit, RightAfterInitTheSnapshotShowsTheFourInitialStates) {
  CorePeer core;  // its setup hook calls flow::init
  EXPECT_EQ(
      core.backend->call("flow_snapshot"),
      (zv::shell::CallReply{true, R"({"auth":{"state":"logged_out"},"preflight":{"state":"idle"},)"
                                  R"("vpn":{"state":"disconnected"},"update":{"state":"idle"}})"}));

  // Transitions reach this application's page, one event per accepted
  // transition, in order; a rejected one sends nothing.
  core.listen("flow:vpn");
  core.listen("flow:preflight");
  auto& o = flow::orchestrator();
  o.transition_vpn(vpn_flow::Connecting{ConnectStep::Resolving});
  o.transition_vpn(vpn_flow::Reconnecting{1});  // illegal from connecting
  o.transition_preflight(preflight_flow::Running{PreflightPhase::Auth, 0, 3});
  o.transition_vpn(vpn_flow::AuthPending{"https://vpn.example/auth?session=1"});
  EXPECT_EQ(
      core.payloads("flow:vpn"),
      (std::vector<std::string>{
          R"({"state":"connecting","step":"resolving"})",
          R"({"state":"auth_pending","challenge_url":"https://vpn.example/auth?session=1"})"}));
  EXPECT_EQ(
      core.payloads("flow:preflight"),
      (std::vector<std::string>{R"({"state":"running","phase":"auth","completed":0,"total":3})"}));
}

TEST(FlowInit, ASecondInitKeepsTheFirstOrchestratorAndItsStates) {
  CorePeer first;  // the first init of this program, or a no-op after an earlier one
  FlowOrchestrator* orchestrator = &flow::orchestrator();
  orchestrator->transition_update(update_flow::Error{UpdatePhase::Check, "kept"});

  CorePeer second;  // runs flow::init again
  EXPECT_EQ(&flow::orchestrator(), orchestrator);
  EXPECT_EQ(orchestrator->snapshot().update,
            UpdateFlowState(update_flow::Error{UpdatePhase::Check, "kept"}));
  EXPECT_EQ(second.backend->call("flow_snapshot"),
            (zv::shell::CallReply{true, dump(to_json(orchestrator->snapshot()))}));
}

}  // namespace
