/*
 * Sends commands through a CorePeer's backend and compares the replies: a success flag with either
 * JSON text or a plain error text. The checks follow a call's path, from the caller and the exact
 * command name through the arguments to the body's answer. Each test builds the core it calls, so
 * users and tunnel states set in one do not reach the next. A test that sets such state holds the
 * managers' locks while writing and gives them up before calling get_state, which waits for the
 * VPN manager's lock.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "tests/common/core_peer.hpp"
#include "tests/common/wait.hpp"

namespace {

using namespace vorlix;
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::vpn;
using namespace vorlix::app;
using nlohmann::json;
using vorlix::testing::CorePeer;
using zv::shell::Caller;
using zv::shell::CallReply;
using zv::shell::RawBytes;

// A failure carries bare text, a success carries JSON text, so a command without a value answers
// "null" and a string answer would include its quotes.
CallReply fails(std::string text) { return CallReply{false, std::move(text)}; }
CallReply answers(std::string json_text) { return CallReply{true, std::move(json_text)}; }
CallReply not_available(const std::string& command) {
  return fails("command " + command + " is not available yet");
}

TEST(Dispatcher, MatchesNamesExactly) {
  CorePeer core;
  // Near misses of real names: other case, a trailing space, one letter short, one letter changed,
  // one letter too many. The error repeats the name unchanged, so "get_state " leaves two spaces
  // before "not found", and so does the empty name.
  const std::pair<std::string, CallReply> cases[] = {
      {"get_state", answers(R"({"user":null})")},
      {"Get_state", fails("Command Get_state not found")},
      {"get_state ", fails("Command get_state  not found")},
      {"get_stat", fails("Command get_stat not found")},
      {"get_pinx", fails("Command get_pinx not found")},
      {"abcde", fails("Command abcde not found")},
      {"create_diagnostics_bundles", fails("Command create_diagnostics_bundles not found")},
      {"", fails("Command  not found")},
  };
  for (const auto& [name, reply] : cases) EXPECT_EQ(core.backend->call(name), reply) << name;
}

TEST(Dispatcher, BindsAllCommandsWithTheirArguments) {
  CorePeer core;
  // The sign-in commands answer for real; this core's identity provider has
  // no address, so a start cannot form its authorisation address.
  EXPECT_TRUE(core.backend->call("auth_begin_login").data.starts_with("bad base_url: "));
  EXPECT_EQ(core.backend->call("auth_cancel_login"), answers("null"));
  EXPECT_EQ(core.backend->call("logout"), answers("null"));
  const std::pair<std::string, json> later[] = {
      {"get_app_info", json::object()},
      {"get_client_info", json::object()},
      {"get_vpn_diag", json::object()},
      {"get_log_paths", json::object()},
      {"open_log_path", {{"kind", "logFolder"}}},
      {"open_event_viewer", json::object()},
      {"read_service_events", json::object()},
      {"run_health_checks",
       {{"targets", json::array({json::array({"CCD API", "https://x/health"})})}}},
      {"create_diagnostics_bundle",
       {{"healthResults", json::array({{{"label", "CCD API"},
                                        {"url", "https://x/health"},
                                        {"ok", true},
                                        {"statusCode", 200},
                                        {"latencyMs", 12},
                                        {"error", nullptr}},
                                       json::array({"Update Server", "https://r/latest.json", false,
                                                    nullptr, 3, "timeout"})})}}},
  };
  // Bodies that have landed are run by their own tests, against stand-in
  // programs and peers (these would reach the real desktop and network).
  const std::set<std::string> landed = {
      "get_app_info",        "get_client_info",   "get_vpn_diag",
      "get_log_paths",       "open_log_path",     "open_event_viewer",
      "read_service_events", "run_health_checks", "create_diagnostics_bundle"};
  for (const auto& [name, args] : later) {
    // Checked before the skip below, so a name in `landed` is still shown to be known although its
    // body is not run here.
    EXPECT_TRUE(is_command(name)) << name;
    if (landed.count(name)) continue;
    EXPECT_EQ(core.backend->call(name, args), not_available(name)) << name;
  }
  // Disconnected, without a service: nothing to report, nothing to tear down.
  for (const char* name : {"vpn_disconnect", "get_stats", "get_ping"}) {
    EXPECT_TRUE(is_command(name)) << name;
    EXPECT_EQ(core.backend->call(name), (zv::shell::CallReply{true, "null"})) << name;
  }
  // Built commands answer for real.
  EXPECT_EQ(core.backend->call("vpn_connect"), fails("Not authenticated"));
  const CallReply checks = core.backend->call("preflight");
  ASSERT_TRUE(checks.ok) << checks.data;
  EXPECT_EQ(json::parse(checks.data).size(), 5u) << checks.data;
  EXPECT_EQ(core.backend->call("preflight_run"), answers("null"));
  EXPECT_TRUE(core.backend->call("flow_snapshot").ok);
  EXPECT_TRUE(core.backend->call("get_state").ok);
  // Compared after all the calls above, so a command that replied twice would make the counts
  // differ.
  EXPECT_EQ(core.backend->replies_received(), core.backend->calls_made());
}

// The logout hands the sign-in a step that holds the VPN manager; every
// logout must give back exactly what it took (a release too many frees the
// manager under the process that still uses it).
TEST(Dispatcher, LogoutsLeaveTheVpnManagerOwnedAsBefore) {
  CorePeer core;
  // Taken before the first logout; the core's own holders are part of the count, so only the
  // difference matters.
  const long before = core.vpn.use_count();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core.backend->call("logout"), answers("null"));
  // A logout's hold may outlast its reply, hence the wait. It accepts a count below `before` too,
  // so that one release too many ends the wait at once and is reported by the exact comparison
  // that follows.
  EXPECT_TRUE(zv::test::wait_until([&] { return core.vpn.use_count() <= before; },
                                   "the logouts' hold on the VPN manager to end"));
  EXPECT_EQ(core.vpn.use_count(), before);
}

TEST(Dispatcher, SupportAndUpdateCommandsAnswer) {
  CorePeer core;
  for (const char* name : {"get_auth_diag", "security_snapshot"}) {
    EXPECT_TRUE(is_command(name)) << name;
    EXPECT_TRUE(core.backend->call(name).ok) << name;
  }
  // Nobody is signed in, and this core has no updater settings.
  EXPECT_EQ(core.backend->call("launch_rdp", {{"target", "10.0.0.5"}}),
            fails("RDP target not authorized"));
  EXPECT_EQ(core.backend->call("open_external", {{"url", "https://wiki.example.com/"}}),
            fails("Host not allowed"));
  EXPECT_EQ(core.backend->call("install_update"), fails("updater init: updater settings missing"));
}

TEST(Dispatcher, RefusesBadArgumentsBeforeTheBodyRuns) {
  CorePeer core;
  // Every refusal opens with the argument and the command. For a missing target the whole text is
  // "invalid args `target` for command `launch_rdp`: command launch_rdp missing required key
  // target".
  const auto prefix = [](std::string key, std::string command) {
    return "invalid args `" + key + "` for command `" + command + "`: ";
  };
  // `key` is the command's own argument even when the fault lies deeper: a health result without
  // `ok` is reported under healthResults.
  struct Case {
    std::string command;
    json args;
    std::string error;  // after the prefix
    std::string key;
  };
  // Keys are case-sensitive, so URL does not supply url. For maxCount, -1 and 4294967296 (one
  // above the largest u32, 4294967295) are integers out of range and give "invalid value", while
  // 1.5 and "5" are of the wrong kind and give "invalid type".
  const Case cases[] = {
      {"launch_rdp", json::object(), "command launch_rdp missing required key target", "target"},
      {"launch_rdp", {{"target", nullptr}}, "invalid type: null, expected a string", "target"},
      {"launch_rdp", {{"target", 5}}, "invalid type: integer `5`, expected a string", "target"},
      {"open_external",
       {{"url", json::array({"x"})}},
       "invalid type: sequence, expected a string",
       "url"},
      {"open_external",
       {{"URL", "https://a/"}},
       "command open_external missing required key url",
       "url"},
      {"auth_begin_login",
       {{"email", false}},
       "invalid type: boolean `false`, expected a string",
       "email"},
      {"read_service_events",
       {{"maxCount", -1}},
       "invalid value: integer `-1`, expected u32",
       "maxCount"},
      {"read_service_events",
       {{"maxCount", 4294967296}},
       "invalid value: integer `4294967296`, expected u32",
       "maxCount"},
      {"read_service_events",
       {{"maxCount", 1.5}},
       "invalid type: floating point `1.5`, expected u32",
       "maxCount"},
      {"read_service_events",
       {{"maxCount", "5"}},
       "invalid type: string \"5\", expected u32",
       "maxCount"},
      {"open_log_path",
       {{"kind", "AppLog"}},
       "unknown variant `AppLog`, expected one of `appLog`, `installLog`, `webView2Cache`, "
       "`installDir`, `logFolder`",
       "kind"},
      {"run_health_checks",
       {{"targets", json::array({json::array({"only label"})})}},
       "invalid length 1, expected a tuple of size 2",
       "targets"},
      {"run_health_checks",
       {{"targets", json::object()}},
       "invalid type: map, expected a sequence",
       "targets"},
      {"create_diagnostics_bundle",
       {{"healthResults", json::array({{{"label", "a"}, {"url", "b"}}})}},
       "missing field `ok`",
       "healthResults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(core.backend->call(c.command, c.args), fails(prefix(c.key, c.command) + c.error));
  }

  // Optional arguments: missing or null is absent; extra keys are ignored.
  const std::pair<std::string, json> accepted[] = {
      {"auth_begin_login", json::object()},
      {"auth_begin_login", {{"email", nullptr}}},
      {"auth_begin_login", {{"email", "anna@example.com"}, {"extra", 1}}},
      {"read_service_events", {{"maxCount", nullptr}}},
      {"read_service_events", {{"maxCount", 80}}},
  };
  for (const auto& [command, args] : accepted) {
    const CallReply reply = core.backend->call(command, args);
    // What the body answers depends on the machine, so only the absence of an argument error is
    // checked.
    if (command == "read_service_events") {
      EXPECT_EQ(reply.data.find("invalid args"), std::string::npos) << args.dump();
    } else if (command == "auth_begin_login") {
      // This error comes from forming the authorisation address, a step after the arguments were
      // read, so it shows that they were accepted.
      EXPECT_TRUE(reply.data.starts_with("bad base_url: ")) << args.dump() << " " << reply.data;
    } else {
      EXPECT_EQ(reply, not_available(command)) << args.dump();
    }
  }
  // get_state reads no arguments, so an unknown key changes nothing in its answer.
  EXPECT_EQ(core.backend->call("get_state", {{"screen", "dashboard"}}),
            answers(R"({"user":null})"));
}

TEST(Dispatcher, BytesPayloadFailsOnlyCommandsThatReadArguments) {
  CorePeer core;
  // A bytes payload has no keys to look up. The refusal comes when a command asks for its
  // argument, which is why even the optional maxCount fails here, though a missing one in a JSON
  // body counts as absent.
  const zv::shell::CallBody bytes = RawBytes{{0x01, 0x02}};
  EXPECT_EQ(core.backend->call_body("launch_rdp", bytes),
            fails("invalid args `target` for command `launch_rdp`: command launch_rdp expected a "
                  "value for key target but the IPC call used a bytes payload"));
  EXPECT_EQ(core.backend->call_body("read_service_events", bytes),
            fails("invalid args `maxCount` for command `read_service_events`: command "
                  "read_service_events expected a value for key maxCount but the IPC call used a "
                  "bytes payload"));
  // These two ask for no argument, so the payload's form is never an obstacle.
  EXPECT_EQ(core.backend->call_body("get_state", bytes), answers(R"({"user":null})"));
  EXPECT_TRUE(core.backend->call_body("flow_snapshot", bytes).ok);
}

TEST(Dispatcher, MaxCountDefaultsToFifty) {
  // Only a missing or null value becomes 50; an explicit 0 stays 0, and the largest u32 passes
  // unchanged.
  const std::pair<json, std::uint32_t> cases[] = {
      {json::object(), 50},
      {{{"maxCount", nullptr}}, 50},
      {{{"maxCount", 0}}, 0},
      {{{"maxCount", 80}}, 80},
      {{{"maxCount", 4294967295u}}, 4294967295u},
  };
  for (const auto& [args, count] : cases) {
    // The argument reader is called directly on a hand-made call with an empty responder, so no
    // command body runs and the number itself can be compared.
    zv::shell::Invoke call({}, "read_service_events", args, Caller{}, zv::shell::Responder{});
    auto got = max_count_arg(call);
    ASSERT_TRUE(got.ok()) << args.dump();
    EXPECT_EQ(*got, count) << args.dump();
  }
}

TEST(Dispatcher, FlowSnapshotAnswersWhileTheVpnManagerIsLocked) {
  CorePeer core;
  // Held by the test thread until both calls are under way, so get_state cannot finish early by
  // finding the lock free.
  auto held = core.vpn->try_lock();
  ASSERT_TRUE(held.has_value());
  // get_state has to wait for the lock; flow_snapshot does not. The lock is
  // given back whatever happens, so that a snapshot stuck behind it fails the
  // test instead of hanging it.
  CallReply state_reply;
  std::thread waiting([&] { state_reply = core.backend->call("get_state"); });
  // The async policy forces a thread of its own. A deferred call would not start during wait_for,
  // which would then report deferred instead of ready.
  auto snapshot =
      std::async(std::launch::async, [&] { return core.backend->call("flow_snapshot"); });
  // The result is stored rather than asserted at once: leaving the test here would destroy
  // `waiting` while still joinable, which terminates the program. Unlocking comes before join, as
  // get_state needs the lock to return.
  const bool answered = snapshot.wait_for(zv::test::kWaitLimit) == std::future_status::ready;
  std::move(*held).unlock();
  waiting.join();
  ASSERT_TRUE(answered) << "flow_snapshot waited for the VPN manager's lock";
  EXPECT_EQ(snapshot.get(), answers(dump(to_json(core.flow->snapshot()))));
  // Safe to read without a lock of its own because the join above ended the thread that wrote it.
  EXPECT_EQ(state_reply, answers(R"({"user":null})"));
}

// Belongs to one group and has no servers or web apps, so a dashboard built for this user has an
// empty app list.
UserInfo anna() {
  UserInfo u;
  u.sub = "u-1";
  u.name = "Anna";
  u.email = "anna@example.com";
  u.groups = {"vpn-access"};
  return u;
}

TEST(Dispatcher, GetStateFollowsTheUserAndTheVpnState) {
  // Compared as text, so the order of the keys and the empty lists count as well.
  const std::string user_json =
      R"({"sub":"u-1","name":"Anna","email":"anna@example.com","groups":["vpn-access"],)"
      R"("rdpservers":[],"webapps":[],"sshservers":[]})";
  struct Case {
    bool signed_in;
    VpnState state;
    std::string json;
  };
  // Without a user the tunnel state does not show, even when connected. With one, only Connected
  // gives the dashboard and its apps; Finalizing, where the tunnel is up but not ready, still
  // gives preflight.
  const Case cases[] = {
      {false, VpnState::Connected, R"({"user":null})"},
      {false, VpnState::Disconnected, R"({"user":null})"},
      {true, VpnState::Connected,
       R"({"screen":"dashboard","user":)" + user_json + R"(,"apps":[]})"},
      {true, VpnState::Finalizing, R"({"screen":"preflight","user":)" + user_json + "}"},
      {true, VpnState::Reconnecting, R"({"screen":"preflight","user":)" + user_json + "}"},
      {true, VpnState::Disconnected, R"({"screen":"preflight","user":)" + user_json + "}"},
  };
  // One core serves all rows; each row sets both the user and the state, so nothing carries over
  // from the row before.
  CorePeer core;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    {
      // The guards live only in this inner block. Held any longer, they would make the get_state
      // call below wait for a lock its own thread holds.
      auto auth = core.auth->try_lock();
      auto vpn = core.vpn->try_lock();
      ASSERT_TRUE(auth && vpn);
      (*auth)->user = c.signed_in ? std::optional<UserInfo>(anna()) : std::nullopt;
      // With no steps, only the manager's state changes and the flow stays where it was, so the
      // screen expected below has to follow the manager.
      move_vpn(**vpn, c.state, {});
    }
    EXPECT_EQ(core.backend->call("get_state"), answers(c.json));
  }
  {
    auto auth = core.auth->try_lock();
    auto vpn = core.vpn->try_lock();
    UserInfo u = anna();
    // The expected app is named "Wiki", the first part of the host with its capital kept, while
    // the target stays the full address.
    u.webapps = {"https://Wiki.Example.com/x"};
    // This group alone brings the SSH entry, with an empty target as the user has no SSH servers;
    // vpn-access adds no app.
    u.groups.push_back("ssh-access");
    (*auth)->user = u;
    move_vpn(**vpn, VpnState::Connected, {});
  }
  auto reply = core.backend->call("get_state");
  ASSERT_TRUE(reply.ok);
  // Parsed before comparing, so key order is free here, but the web app must still come before the
  // SSH entry.
  EXPECT_EQ(json::parse(reply.data)["apps"],
            json::parse(R"([{"type":"web","name":"Wiki","target":"https://Wiki.Example.com/x",)"
                        R"("group":"webapps"},{"type":"ssh","name":"SSH Zugang","target":"",)"
                        R"("group":"ssh-access"}])"));
}

TEST(Dispatcher, OwnCommandsRunOnlyForOurPageInTheMainWindow) {
  CorePeer core;
  const Caller strangers[] = {
      {.url = "https://evil.example/index.html"},
      {.top_frame = false},
      {.window = "other"},
      {.url = "zarn://localhost.evil.example/index.html"},
  };
  for (const auto& caller : strangers) {
    SCOPED_TRACE(caller.window + " " + caller.url);
    EXPECT_FALSE(core.backend->call("flow_snapshot", json::object(), caller).ok);
    EXPECT_FALSE(core.backend->call("get_state", json::object(), caller).ok);
  }
  // Zero shows that the calls were refused before a handler ran, not failed by one. The permitted
  // call below moves the counter to 1, which proves that it counts.
  EXPECT_EQ(core.handler_calls, 0);
  EXPECT_TRUE(core.backend->call("get_state").ok);
  EXPECT_EQ(core.handler_calls, 1);
}

}  // namespace
