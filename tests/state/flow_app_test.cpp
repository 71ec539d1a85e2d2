// The orchestrator as an application holds it: registered with the builder,
// attached to the application by the setup hook, one per application.
#include <gtest/gtest.h>

#include "tests/common/core_peer.hpp"

namespace {

using namespace vorlix;
using namespace vorlix::state;
using namespace vorlix::app;
using vorlix::testing::CorePeer;

TEST(FlowApp, WithoutAnOrchestratorEveryUseStopsWithTheProgrammingErrorText) {
  namespace hl = zv::shell::headless;
  // Declared before the run and so destroyed after it, since the run's command handler holds an
  // executor of this runtime.
  zv::async::Runtime runtime;
  hl::HeadlessBackend* backend = nullptr;
  auto builder = hl::make_builder(backend);
  builder.setup([](const zv::shell::AppHandle& app) {
    flow::init(app);  // nothing to attach: not an error
    return zv::Status();
  });
  builder.invoke_handler(
      [ex = runtime.executor()](zv::shell::Invoke& call) { return invoke_handler(call, ex); });
  auto app = builder.build(hl::test_config("test.zv.flow-app"));
  ASSERT_TRUE(app.ok()) << app.error();
  hl::HeadlessRun run(std::move(*app), backend);
  backend->wait_running();
  try {
    flow::orchestrator(run.handle());
    // Reached only if no exception came. One of another type is not caught below and fails the
    // test too.
    ADD_FAILURE() << "an application without an orchestrator gave one";
  } catch (const flow::NotInitialized& e) {
    EXPECT_STREQ(e.what(), "FlowOrchestrator not initialized — call flow::init() in setup()");
  }
  // The page's flow_snapshot answers with the same text.
  EXPECT_EQ(backend->call("flow_snapshot"),
            (zv::shell::CallReply{
                false, "FlowOrchestrator not initialized — call flow::init() in setup()"}));
}

TEST(FlowApp, RightAfterSetupTheSnapshotShowsTheFourInitialStates) {
  CorePeer core;  // its setup hook attaches its orchestrator
  EXPECT_EQ(
      core.backend->call("flow_snapshot"),
      (zv::shell::CallReply{true, R"({"auth":{"state":"logged_out"},"preflight":{"state":"idle"},)"
                                  R"("vpn":{"state":"disconnected"},"update":{"state":"idle"}})"}));

  // Transitions reach this application's page, one event per accepted
  // transition, in order; a rejected one sends nothing.
  core.listen("flow:vpn");
  core.listen("flow:preflight");
  auto& o = *flow::orchestrator(core.run->handle());
  // Looking it up through the application's handle must give the very object the peer holds, not a
  // copy.
  EXPECT_EQ(&o, core.flow.get());
  // The rejected step leaves the state at connecting, from which auth_pending is accepted. Three
  // VPN calls therefore give two events, and the preflight call between them shows up only under
  // its own name.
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

TEST(FlowApp, EachApplicationKeepsItsOwnStatesAndPage) {
  // Two applications live in one process here, so a state or an event sink shared between them
  // would show up in the second one.
  CorePeer first;
  CorePeer second;
  first.listen("flow:update");
  second.listen("flow:update");
  ASSERT_NE(first.flow, second.flow);
  // Only the first application changes. The checks below look at it from three sides: the stored
  // state, the reply to the page and the events sent.
  first.flow->transition_update(update_flow::Error{UpdatePhase::Check, "kept"});

  EXPECT_EQ(first.flow->snapshot().update,
            UpdateFlowState(update_flow::Error{UpdatePhase::Check, "kept"}));
  EXPECT_EQ(second.flow->snapshot().update, UpdateFlowState(update_flow::Idle{}));
  // The expected reply is made from the orchestrator's own snapshot, so this checks that the page
  // is answered by its own application's orchestrator.
  EXPECT_EQ(first.backend->call("flow_snapshot"),
            (zv::shell::CallReply{true, dump(to_json(first.flow->snapshot()))}));
  EXPECT_EQ(second.backend->call("flow_snapshot"),
            (zv::shell::CallReply{true, dump(to_json(second.flow->snapshot()))}));
  EXPECT_EQ(first.payloads("flow:update").size(), 1u);
  EXPECT_TRUE(second.payloads("flow:update").empty());
}

TEST(FlowApp, BeforeAttachStatesAreStoredAndAnnouncedNowhere) {
  // Declared before the orchestrator so that it outlives the callback, which refers to it.
  std::vector<std::string> seen;
  FlowOrchestrator o;
  // Accepted with no receiver attached: the state changes and the event is lost.
  o.transition_auth(auth_flow::Authenticating{"https://idp.example/auth", 4711});
  EXPECT_EQ(o.snapshot().auth,
            AuthFlowState(auth_flow::Authenticating{"https://idp.example/auth", 4711}));
  // Attaching does not replay what happened before. Otherwise the list below would begin with an
  // authenticating entry.
  o.attach([&](std::string_view event, std::string payload) {
    seen.push_back(std::string(event) + " " + payload);
  });
  o.transition_auth(auth_flow::LoggedOut{});
  // An event that belongs to no flow takes the same way out, with its name and payload unchanged.
  o.emit("vorlix:state-change", "{}");
  EXPECT_EQ(seen, (std::vector<std::string>{R"(flow:auth {"state":"logged_out"})",
                                            "vorlix:state-change {}"}));
}

}  // namespace
