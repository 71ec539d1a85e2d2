// Which page calls reach the core, and what every other caller is told.
#include <atomic>
#include <mutex>

#include "fixture.hpp"

namespace zv::shell {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessRun;

// Checks who may run which command, first through a running app and then on the matching functions
// alone. The Gate fixture's handler notes each get_state it runs, so a case can compare both the
// reply and whether the handler was reached. The later tests need no app: they hand find_grants a
// permission table and glob_match a pattern, and compare the result. Since the handler runs on the
// main loop, the tests sync before they read what it noted.
Caller caller(std::string window, bool top, std::string url) {
  Caller c;
  c.window = std::move(window);
  c.top_frame = top;
  c.url = std::move(url);
  return c;
}

// The caller that is let in. Rows below change its window, frame or URL one at a time, so a
// refusal can be put down to that one difference.
const Caller kOwn = caller("main", true, "zarn://localhost/index.html");

// One call with its two separate outcomes: what the caller is told, and whether the app's own
// handler ran.
struct GateCase {
  const char* what;
  std::string command;
  Caller from;
  bool ok;
  std::string answer;  // JSON text when ok, the error text otherwise
  // Counts get_state runs only. An admitted minimize is answered by the shell itself, so it has ok
  // true and this false.
  bool reaches_core;
};

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto builder = headless::make_builder(backend_);
    builder.invoke_handler([this](Invoke& call) {
      // Returning false makes the reply "not found". Names are compared exactly, so get_State and
      // "get_state " with a trailing blank end here.
      if (call.command() != "get_state") return false;
      ran_.push_back(call.command());
      call.resolve(nlohmann::json{{"ran", call.command()}});
      return true;
    });
    auto app = builder.build(testing::config_with_table());
    ASSERT_TRUE(app.ok()) << app.error();
    run_ = std::make_unique<HeadlessRun>(std::move(app).value(), backend_);
  }

  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<HeadlessRun> run_;
  std::vector<std::string> ran_;  // touched on the main loop only
};

TEST_F(Gate, AdmitsOnlyOurTopFrameOfMainAndTheGrantedPluginCommands) {
  // The same text for every refused get_state, whichever of origin, host, frame or window was
  // wrong.
  const std::string not_allowed = "Command get_state not allowed by ACL";
  const GateCase cases[] = {
      {"own command from our page", "get_state", kOwn, true, R"({"ran":"get_state"})", true},
      {"own command from another origin", "get_state",
       caller("main", true, "https://evil.example/"), false, not_allowed, false},
      {"own command from a look-alike host", "get_state",
       caller("main", true, "zarn://localhost.evil/index.html"), false, not_allowed, false},
      {"own command from a sub-frame", "get_state", caller("main", false, kOwn.url), false,
       not_allowed, false},
      {"own command from another window", "get_state", caller("other", true, kOwn.url), false,
       not_allowed, false},
      {"unknown name, case changed", "get_State", kOwn, false, "Command get_State not found",
       false},
      {"unknown name, trailing blank", "get_state ", kOwn, false, "Command get_state  not found",
       false},
      {"granted plug-in command", "plugin:window|minimize", kOwn, true, "null", false},
      {"granted, other window", "plugin:window|minimize", caller("other", true, kOwn.url), false,
       "Command plugin:window|minimize not allowed by ACL", false},
      {"granted, remote page", "plugin:window|minimize",
       caller("main", true, "https://id.example.com/"), false,
       "Command plugin:window|minimize not allowed by ACL", false},
      {"granted, sub-frame", "plugin:window|minimize", caller("main", false, kOwn.url), false,
       "Command plugin:window|minimize not allowed by ACL", false},
      {"not granted", "plugin:window|maximize", kOwn, false,
       "Command plugin:window|maximize not allowed by ACL", false},
      {"no command part", "plugin:window", kOwn, false, "Command plugin:window not allowed by ACL",
       false},
      {"granted but unsafe: any path", "plugin:opener|open_path", kOwn, false,
       "Command plugin:opener|open_path is disabled", false},
      {"granted but unsafe: devtools", "plugin:webview|internal_toggle_devtools", kOwn, false,
       "Command plugin:webview|internal_toggle_devtools is disabled", false},
      {"granted but unsafe: install", "plugin:updater|install", kOwn, false,
       "Command plugin:updater|install is disabled", false},
      {"granted, no plug-in has it", "plugin:window|title", kOwn, false,
       "Command plugin:window|title not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lets the loop finish earlier work, so that the size read next is settled.
    backend_->sync();
    // ran_ grows over the whole table, so each case is judged by the difference: 0 to 1 for the
    // first row, 1 to 1 for the second.
    const auto before = ran_.size();
    const CallReply reply = backend_->call(c.command, nlohmann::json::object(), c.from);
    EXPECT_EQ(reply, (CallReply{c.ok, c.answer}));
    // A refused call that still ran the handler would show up by now, even if its reply came
    // first.
    backend_->sync();
    EXPECT_EQ(ran_.size() - before, c.reaches_core ? 1u : 0u);
  }
  // Only the admitted minimize reached the window.
  std::size_t minimized = 0;
  // The comparison adds 1 or 0. Three more rows ask for minimize from a wrong window, page or
  // frame; one of them getting through would make this 2.
  for (const auto& entry : backend_->window_log()) minimized += entry == "minimize main";
  EXPECT_EQ(minimized, 1u);
}

TEST_F(Gate, RawBytesPayloadReachesTheHandlerAsBytes) {
  // Written by the handler on the app's loop and read by the test's thread.
  std::atomic<bool> saw_bytes{false};
  // A second app whose handler reports what it got.
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.invoke_handler([&](Invoke& call) {
    // A bytes body has no JSON arguments, hence the null. It is tested first because std::get
    // throws when the body holds something else.
    saw_bytes = call.args() == nullptr &&
                std::get<RawBytes>(call.body()).bytes == std::vector<std::uint8_t>{1, 2, 3};
    call.resolve(nlohmann::json(true));
    return true;
  });
  // The fixture's own app is still running under the default identifier, so this one takes
  // another.
  auto app = builder.build(testing::config_with_table("test.zv.shell.raw"));
  ASSERT_TRUE(app.ok());
  HeadlessRun run(std::move(app).value(), backend);
  EXPECT_TRUE(backend->call_body("get_state", RawBytes{{1, 2, 3}}).ok);
  EXPECT_TRUE(saw_bytes);
}

TEST(FindGrants, KeepsMatchingGrantsInOrderAndHonoursDenials) {
  PermissionTable t = testing::test_table();
  CommandGrant remote = testing::main_grant();
  // Replaces the default origin, so this grant serves the matching site and no longer our own
  // pages.
  remote.origin = GrantOrigin::remote("https://id.example.com/**");
  t.allowed["plugin:window|show"] = {remote};
  CommandGrant by_webview;
  // Names no window, so the webview label alone decides: window "x" with webview "panel-1" is
  // granted.
  by_webview.webview_patterns = {"panel-*"};
  t.allowed["plugin:window|hide"] = {by_webview};
  // The test table also allows this command for the same window; the denial wins and the result is
  // 0 grants.
  t.denied["plugin:window|close"] = {testing::main_grant()};

  // Our own content; the flag, not only the URL, separates it from the remote site below.
  const CallOrigin local{true, "zarn://localhost/"};
  const CallOrigin site{false, "https://id.example.com/page"};
  struct Case {
    const char* key;
    const char* window;
    const char* webview;
    CallOrigin origin;
    std::size_t grants;  // 0: refused
  } cases[] = {
      {"plugin:window|title", "main", "main", local, 2},
      {"plugin:window|minimize", "main", "main", local, 1},
      {"plugin:window|minimize", "mainx", "mainx", local, 0},
      {"plugin:window|minimize", "main", "main", site, 0},
      {"plugin:window|show", "main", "main", site, 1},
      {"plugin:window|show", "main", "main", local, 0},
      {"plugin:window|show", "main", "main", {false, "https://other.example/"}, 0},
      {"plugin:window|hide", "x", "panel-1", local, 1},
      {"plugin:window|hide", "main", "main", local, 0},
      {"plugin:window|close", "main", "main", local, 0},
      {"plugin:window|nothing", "main", "main", local, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.window);
    auto grants = find_grants(t, c.key, c.window, c.webview, c.origin);
    // A refusal gives an empty result and counts as 0. The title command has two equal grants and
    // both are kept, so it counts 2.
    EXPECT_EQ(grants ? grants->size() : 0u, c.grants);
  }
}

TEST(GlobMatch, UrlPatternsMatchTheWholeTextLiterally) {
  // The slash after the host is literal. It is what refuses a longer host name, a port or an "@"
  // following the same beginning.
  const std::string p = "https://id.example.com/**";
  // "*" and "?" stop at a slash while "**" crosses it. For "a**b*c" on "a/xb/yb-c", ending "**" at
  // the first b leaves "/yb-" to "*", which fails on the slash; the matcher has to go on to the
  // second b, where "**" takes "/xb/y" and "*" takes "-".
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  } cases[] = {
      {p, "https://id.example.com/", true},
      {p, "https://id.example.com/realms/a/b?x=1#frag", true},
      {p, "https://id.example.com", false},
      {p, "http://id.example.com/", false},
      {p, "https://ID.example.com/", false},
      {p, "https://id.example.com.evil.net/", false},
      {p, "https://id.example.com:8443/", false},
      {p, "https://id.example.com@evil.net/", false},
      {p, "https://other.example/https://id.example.com/", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"panel-*", "panel-1", true},
      {"panel-*", "panel-1/2", false},
      {"a**b*c", "a/xb/yb-c", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"", "", true},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

}  // namespace
}  // namespace zv::shell
