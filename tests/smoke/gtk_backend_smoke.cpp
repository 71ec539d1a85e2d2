// The GTK backend with a real WebKit page under Xvfb: the window, our origin,
// the command channel and its caller checks, events, navigation and exit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "src/context/asset_table.hpp"

namespace zv::shell::gtk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 'script-src' has no 'unsafe-inline', so the inline script in the page below is a violation while
// /csp.js and /assets/boot.js load. 'frame-src' admits our own documents on purpose: a frame that
// does not load was then stopped by the backend, not by this policy.
constexpr std::string_view kPageCsp =
    "default-src 'none'; script-src 'self'; frame-src 'self'; style-src 'self'";

// The page loads a classic script that reports policy violations, then an
// inline script that must never run, then the module that drives the checks.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8">
<script src="/csp.js"></script>
<script>window.__ZARN_SHELL__.invoke("inline_ran", {});</script>
<script type="module" crossorigin src="/assets/boot.js"></script>
</head><body>
<div id="bar" data-shell-drag-region>bar <button id="button">b</button>
<span data-shell-drag-region="false"><i id="kept">k</i></span></div><p id="plain">plain</p>
<iframe name="plain" src="/frame.html"></iframe>
<iframe name="sandboxed" sandbox="allow-scripts" src="/frame.html"></iframe>
<iframe name="srcdoc" srcdoc="<script src='/frame-call.js'></script>"></iframe>
</body></html>)";

// This has to be a classic script placed ahead of the inline one: it blocks the parser until the
// listener is in place, so the violation that follows is heard. A module would run only after
// parsing and could miss it.
constexpr std::string_view kCspJs = R"(
document.addEventListener('securitypolicyviolation', (e) => {
  window.__ZARN_SHELL__.invoke('csp_violation', { directive: e.violatedDirective });
});)";

// The listeners come first and "booted" last, each awaited, so a test that has seen "booted" may
// deliver "tick", "navigate", "press" or "open" at once. The checks in between collect into
// `results`, with a rejected call stored as its error, and travel in that one call. `previous` is
// read before 'k' is written, so it tells what an earlier run left behind.
constexpr std::string_view kBootJs = R"(
const shell = window.__ZARN_SHELL__;
window.addEventListener('message', (e) => shell.invoke('frame_result', JSON.parse(e.data)));
await shell.listen('tick', (e) => {
  window.__ticks = (window.__ticks ?? 0) + 1;
  shell.invoke('got_tick', e);
});
await shell.listen('navigate', (e) => { location.href = e.payload; });
await shell.listen('press', (e) => {
  const { id, button, detail } = e.payload;
  document.getElementById(id).dispatchEvent(
    new MouseEvent('mousedown', { bubbles: true, cancelable: true, button, detail }));
  shell.invoke('pressed', {});
});
await shell.listen('open', (e) => shell.invoke('opened', { isNull: window.open(e.payload) === null }));
const results = {};
// Page scripts cannot hand in events: the listener above must not fire.
shell.__deliver('tick', { n: -1 });
shell.__deliver('0'.repeat(32), 'tick', { n: -2 });
results.echo = await shell.invoke('echo', { a: [1, 'ü', null], b: { c: true } });
// A reactive value of the front end is a Proxy, which WebKit cannot clone.
results.proxied = await shell.invoke('echo', new Proxy({ rows: new Proxy([{ ok: true }], {}) }, {}));
for (const cmd of ['fail', 'drop']) {
  try { await shell.invoke(cmd, {}); results[cmd] = 'resolved'; } catch (e) { results[cmd] = e; }
}
let storage, previous;
try { previous = localStorage.getItem('k'); } catch (e) { previous = String(e); }
try { localStorage.setItem('k', 'v'); storage = localStorage.getItem('k'); } catch (e) { storage = String(e); }
// A frame made in place loads nothing, so the navigation policy never sees
// it; a script of ours run inside it tries the parent's bridge.
const made = document.createElement('iframe');
made.name = 'made';
document.body.append(made);
const inner = made.contentDocument.createElement('script');
inner.src = '/frame-call.js';
made.contentDocument.head.append(inner);
for (const [name, args] of [['foreignArgs', new made.contentWindow.Object()], ['noArgs', undefined]]) {
  try { await shell.invoke('echo', args); results[name] = 'resolved'; } catch (e) { results[name] = e; }
}
await shell.invoke('booted', {
  origin: location.origin, frozen: Object.isFrozen(shell), storage, previous, results,
  pluginScriptSawShell: window.__pluginScriptSawShell,
  replaced: (() => { try { window.__ZARN_SHELL__ = null; } catch (e) {} return window.__ZARN_SHELL__ === shell; })(),
});
)";

// Were this document to load in the "plain" or "sandboxed" frame, its script would post a result
// under that name, and the frame test accepts results from "made" and "srcdoc" alone.
constexpr std::string_view kFrame = R"(<!doctype html><script src="/frame-call.js"></script>)";

// Run inside a frame: the parent's bridge (own and plug-in commands, a
// listener), then the channel directly, where the bridge is not injected.
constexpr std::string_view kFrameCallJs = R"(
(async () => {
  const result = { name: window.name, shell: typeof window.__ZARN_SHELL__ };
  const attempt = async (what, fn) => {
    try { await fn(); result[what] = 'resolved'; } catch (e) { result[what] = String(e); }
  };
  const bridge = () => parent.__ZARN_SHELL__;
  await attempt('own', () => bridge().invoke('from_frame', {}));
  await attempt('plugin', () => bridge().invoke('plugin:window|minimize', {}));
  await attempt('bare', () => bridge().invoke('from_frame'));
  await attempt('listen', () => bridge().listen('tick', () => {}));
  const replies = new Set();
  for (let i = 0; i < 100; i++) {
    try {
      const text = await window.webkit.messageHandlers.zv.postMessage(
        { cmd: 'from_frame', args: {}, key: '0'.repeat(32) });
      replies.add(JSON.parse(text).error);
    } catch (e) { replies.add(String(e)); }
  }
  result.direct = Array.from(replies);
  parent.postMessage(JSON.stringify(result), '*');
})();
)";

// Stands in for the asset table in the tests that keep the default resolver. The empty path and
// "/" give the index page too, and the policy header goes out with that page alone. An unknown
// path gives nullopt.
std::optional<AssetResponse> serve(std::string_view path) {
  if (path == "" || path == "/" || path == "/index.html") {
    return AssetResponse{200,
                         "text/html",
                         {{"Content-Security-Policy", std::string(kPageCsp)}},
                         std::string(kIndex)};
  }
  if (path == "/csp.js") return AssetResponse{200, "text/javascript", {}, std::string(kCspJs)};
  if (path == "/assets/boot.js") {
    return AssetResponse{200, "text/javascript", {}, std::string(kBootJs)};
  }
  if (path == "/frame.html") return AssetResponse{200, "text/html", {}, std::string(kFrame)};
  if (path == "/frame-call.js") {
    return AssetResponse{200, "text/javascript", {}, std::string(kFrameCallJs)};
  }
  return std::nullopt;
}

// What a test can look at after a page call: who made it, the command and the arguments. A body
// that is not JSON is recorded as a null value.
struct Call {
  Caller caller;
  std::string cmd;
  json args;
};

// Plays the shell core: answers the page's calls and records what the
// backend reports.
class TestHost : public BackendHost {
 public:
  explicit TestHost(Backend& backend) : backend_(backend) {}

  // The call is recorded before it is answered, so `calls` keeps the order of arrival even when an
  // answer comes later. On success the reply's text is JSON ("null" for commands without a
  // result), on failure it is the plain message the page gets as its error.
  void on_page_call(PageCall call) override {
    const json* args = std::get_if<json>(&call.body);
    calls.push_back({call.caller, call.command, args ? *args : json()});
    // The thread takes its own copies of the reply and the text, since `call` is gone once this
    // method returns.
    if (call.command == "echo") {
      // Answered later, through the main loop, and twice: the first wins.
      workers.emplace_back([this, reply = call.reply, text = args->dump()] {
        backend_.post([reply, text] {
          reply({true, text});
          reply({false, "late"});
        });
      });
    } else if (call.command == "keep") {
      // Copying the reply keeps the call open after this method returns. "drop" takes neither this
      // branch nor any other that answers, so its reply is let go unused.
      kept = call.reply;  // answered when the test says
    } else if (call.command == "fail") {
      call.reply({false, "boom"});
    } else if (call.command != "drop") {
      call.reply({true, "null"});
    }
  }
  void on_exit_signal() override { ++exit_signals; }
  void on_close_requested(std::string_view window) override {
    ++close_requests;
    // With `prevent_close` set the request is merely counted and the window stays. Otherwise the
    // host destroys the window itself: the backend asks and does not close on its own.
    if (!prevent_close) (void)backend_.window_action(window, WindowAction::Destroy);
  }
  void on_window_event(std::string_view, const WindowEvent& event) override {
    events.push_back(event.kind());
    if (event.kind() == WindowEvent::Kind::Moved) last_move = event.position();
  }
  std::optional<AssetResponse> resolve_asset(std::string_view path) override {
    return resolver(path);
  }
  std::vector<std::string> page_scripts() override { return scripts; }

  // Read at each request, so a test can swap in another source of assets as long as it does so
  // before it creates the window. The same holds for `scripts` below.
  std::function<std::optional<AssetResponse>(std::string_view)> resolver = serve;
  // Records what the bridge was at the moment this script ran: "object" if it was already there,
  // "undefined" if the script came too early.
  std::vector<std::string> scripts = {
      "window.__pluginScriptSawShell = typeof window.__ZARN_SHELL__;"};

  std::vector<Call> calls;
  std::function<void(CallReply)> kept;
  std::vector<std::thread> workers;
  std::vector<WindowEvent::Kind> events;
  std::optional<Position> last_move;
  int close_requests = 0;
  int exit_signals = 0;
  bool prevent_close = true;

 private:
  Backend& backend_;
};

class GtkBackendSmoke : public ::testing::Test {
 protected:
  // Each test gets its own folder from the process id and a running number, as in
  // "zv-smoke-4711-0" and then "zv-smoke-4711-1". Browser storage of one test therefore cannot
  // show up in the next. The host needs the backend to exist, and the backend is given the host in
  // init(), which fixes the order here.
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() /
                ("zv-smoke-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(data_dir_);
    backend_ = std::make_unique<GtkBackend>(
        GtkBackendOptions{(data_dir_ / "data").string(), (data_dir_ / "cache").string()});
    host_ = std::make_unique<TestHost>(*backend_);
    config_.identifier = "smoke.test";
    ASSERT_TRUE(backend_->init(*host_, config_).ok());
  }

  // The order matters. The workers post to the backend, so they are joined while it still exists;
  // the backend was given a reference to the host, so it goes before the host does; the folder is
  // removed once the backend no longer uses it. The error code keeps a failed removal from
  // throwing.
  void TearDown() override {
    for (auto& t : host_->workers) t.join();
    backend_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  // Runs the main loop until the condition holds; the limit only ends a
  // test that would otherwise hang.
  bool pump_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // g_main_context_iteration() is called in blocking mode and returns only when some source was
    // served. This timer serves one at least every 20 ms or so, so the condition and the time
    // limit are looked at even when nothing else happens.
    const guint wake = g_timeout_add(20, &GtkBackendSmoke::keep_waking, nullptr);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    // Asked once more so that a condition met by the last iteration still counts. `done` runs many
    // times and should have no side effects.
    return done();
  }

  // Continuing keeps the timer registered until pump_until() removes it by its id.
  static gboolean keep_waking(gpointer) { return G_SOURCE_CONTINUE; }

  // The pointers lead into `host_->calls`, a vector that grows with each page call. Use them
  // before the main loop runs again and ask anew after pump_until(), as a new call may move the
  // elements.
  std::vector<const Call*> calls(std::string_view cmd) const {
    std::vector<const Call*> out;
    for (const auto& c : host_->calls) {
      if (c.cmd == cmd) out.push_back(&c);
    }
    return out;
  }

  // Several checks depend on these values: toplevel() and the X tools find the window by its
  // title, and the expected size and centred position follow from 448 x 720.
  static WindowConfig main_config() {
    WindowConfig config;
    config.label = "main";
    config.title = "Smoke";
    config.size = {448, 720};
    config.min_size = Size{400, 600};
    config.resizable = false;
    config.maximizable = false;
    config.decorations = false;
    config.centered = true;
    return config;
  }

  void open_and_boot() {
    ASSERT_TRUE(backend_->create_window(main_config()).ok());
    ASSERT_TRUE(pump_until([&] { return !calls("booted").empty(); }));
    // The violation report may trail the boot call.
    ASSERT_TRUE(pump_until([&] { return !calls("csp_violation").empty(); }));
  }

  // Finds the window by its title and gives null when there is none, which the close test relies
  // on. The list belongs to the caller and is freed; the windows in it do not.
  GtkWindow* toplevel() const {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Smoke") == 0) {
        found = GTK_WINDOW(l->data);
      }
    }
    g_list_free(all);
    return found;
  }

  // The web view is the window's direct child. The window must be open, since a null toplevel() is
  // not handled here.
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(toplevel()))); }

  void deliver(std::string_view event, const json& payload) {
    backend_->deliver_event("main", event, payload.dump());
  }

  // The tool's standard output; a tool that hangs is ended after 30 s.
  static std::string run_tool(std::vector<std::string> argv) {
    // The command becomes, for example, "timeout 30 xwininfo -name Smoke". It has to be complete
    // before the next loop takes pointers into the strings, because an insertion moves them.
    argv.insert(argv.begin(), {"timeout", "30"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // Blocks without running the main loop. Success means that the tool was started; its exit
    // status is not examined, so a tool that fails shows up through text that lacks what the
    // caller looks for.
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      nullptr, &status, &error)) {
      std::string text = error->message;
      g_error_free(error);
      return "spawn failed: " + text;
    }
    std::string text = out ? out : "";
    g_free(out);
    return text;
  }

  static inline int counter_ = 0;
  // Made anew with each test's fixture, before SetUp() creates the backend, so counts of messages
  // start from zero and include those of the start.
  log::Capture capture_;
  std::filesystem::path data_dir_;
  ShellConfig config_;
  std::unique_ptr<GtkBackend> backend_;
  std::unique_ptr<TestHost> host_;
};

// Scheme and host are lower-cased and a port is kept, while the path stays encoded and loses query
// and fragment. User information in the URL leaves no origin at all, though the path is still
// found; the same goes for a file URL, which has no host.
TEST(UrlParts, OriginAndPath) {
  struct Case {
    std::string_view url, origin, path;
  };
  const Case cases[] = {
      {"zarn://localhost/index.html", "zarn://localhost", "/index.html"},
      {"ZARN://LocalHost/a%20b/?q=1#f", "zarn://localhost", "/a%20b/"},
      {"zarn://localhost", "zarn://localhost", ""},
      {"zarn://localhost:8080/x", "zarn://localhost:8080", "/x"},
      {"zarn://user@localhost/x", "", "/x"},
      {"about:blank", "", ""},
      {"file:///etc/hostname", "", "/etc/hostname"},
      {"https://example.invalid/path?x", "https://example.invalid", "/path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
    EXPECT_EQ(path_of(c.url), c.path) << c.url;
  }
}

TEST_F(GtkBackendSmoke, PageBootsOnOurOriginAndTheInlineScriptIsBlocked) {
  open_and_boot();
  const auto& boot = calls("booted").front()->args;
  EXPECT_EQ(boot["origin"], "zarn://localhost");
  EXPECT_EQ(boot["frozen"], true);
  // True means that the page's attempt to set the bridge to null changed nothing: the script
  // compares it with the object it took hold of at its start.
  EXPECT_EQ(boot["replaced"], true);
  EXPECT_EQ(boot["storage"], "v");
  // The plug-ins' scripts run after the bridge, in the same top frame.
  EXPECT_EQ(boot["pluginScriptSawShell"], "object");
  const auto& caller = calls("booted").front()->caller;
  EXPECT_EQ(caller.window, "main");
  EXPECT_EQ(caller.url, "zarn://localhost/index.html");
  EXPECT_TRUE(caller.top_frame);
  // An inline script would have called before the module's first call.
  EXPECT_TRUE(calls("inline_ran").empty());
  // rfind() with position 0 asks whether the text starts with "script-src", which accepts both
  // "script-src" and the more specific "script-src-elem".
  EXPECT_EQ(
      calls("csp_violation").front()->args["directive"].get<std::string>().rfind("script-src", 0),
      0u);
}

TEST_F(GtkBackendSmoke, EachCallGetsExactlyOneAnswer) {
  open_and_boot();
  const auto& results = calls("booted").front()->args["results"];
  // The host answers "echo" a second time with the failure "late". Had that one counted, the value
  // here would be that text and not the arguments sent.
  EXPECT_EQ(results["echo"], (json{{"a", {1, "ü", nullptr}}, {"b", {{"c", true}}}}));
  EXPECT_EQ(results["proxied"], (json{{"rows", {{{"ok", true}}}}}));
  EXPECT_EQ(results["fail"], "boom");
  // The host never sends this text: it took the call and returned without answering, and the page
  // still gets an error instead of waiting forever.
  EXPECT_EQ(results["drop"], "the call ended without a reply");
}

TEST_F(GtkBackendSmoke, FramesDoNotLoadAndCallsFromFramesRunNothing) {
  open_and_boot();
  const auto& results = calls("booted").front()->args["results"];
  // Both calls come from the top page with a command that works elsewhere in the script. What
  // differs is the arguments: an object made by another frame's Object, and none at all. They are
  // refused with the same words as a call from a frame.
  EXPECT_EQ(results["foreignArgs"], "Command echo not allowed by ACL");
  EXPECT_EQ(results["noArgs"], "Command echo not allowed by ACL");

  // The frames that load a document of ours are stopped before it commits.
  const auto count = [&](std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& m : capture_.messages(log::Level::Warn)) n += m.rfind(prefix, 0) == 0;
    return n;
  };
  // The two are the frames named "plain" and "sandboxed". Waiting for at least two and comparing
  // with exactly two at the end also catches a further one logged meanwhile.
  ASSERT_TRUE(pump_until([&] { return count("[shell] blocked a subframe (window main)") >= 2; }));

  // The frame made in place runs our script, and every call it makes is refused.
  ASSERT_TRUE(pump_until([&] {
    for (const Call* c : calls("frame_result"))
      if (c->args["name"] == "made") return true;
    return false;
  }));
  for (const Call* c : calls("frame_result")) {
    SCOPED_TRACE(c->args.dump());
    // Only a frame that loads nothing runs at all (a srcdoc one may, depending on the engine).
    EXPECT_TRUE(c->args["name"] == "made" || c->args["name"] == "srcdoc");
    EXPECT_EQ(c->args["shell"], "undefined");
    EXPECT_EQ(c->args["own"], "Command from_frame not allowed by ACL");
    EXPECT_EQ(c->args["plugin"], "Command plugin:window|minimize not allowed by ACL");
    EXPECT_EQ(c->args["bare"], "Command from_frame not allowed by ACL");
    EXPECT_EQ(c->args["listen"], "Command plugin:event|listen not allowed by ACL");
    // The frame gathers the answers to its hundred direct attempts in a Set, so an array of one
    // element means that they were all refused with this same text.
    EXPECT_EQ(c->args["direct"], json::array({"Command from_frame not allowed by ACL"}));
  }
  for (const char* cmd : {"from_frame", "plugin:window|minimize"})
    EXPECT_TRUE(calls(cmd).empty()) << cmd;
  EXPECT_EQ(count("[shell] blocked a subframe"), 2u);
  // A hundred refusals from one frame, a handful of records.
  const std::size_t refused = count("[shell] refused a call");
  EXPECT_GE(refused, 1u);
  EXPECT_LT(refused, 30u);
}

// The boot script has already tried to hand in ticks of its own, numbered -1 and -2. Had either
// reached the listener, it would stand before the fifty sent here and upset both the count and the
// numbering.
TEST_F(GtkBackendSmoke, EventsArriveOncePerEmissionInOrder) {
  open_and_boot();
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) deliver("tick", json{{"n", i}});
  ASSERT_TRUE(pump_until([&] { return calls("got_tick").size() >= kCount; }));
  const auto ticks = calls("got_tick");
  ASSERT_EQ(ticks.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(ticks[i]->args["event"], "tick");
    EXPECT_EQ(ticks[i]->args["payload"]["n"], i);
    EXPECT_TRUE(ticks[i]->args["id"].is_number_integer());
  }
}

// The page of a hidden window gets its events when the window is shown, when
// it calls the core (before the call runs) or once too many wait; in the
// order emitted in each case. While a call of its own is unanswered they go
// at once.
TEST_F(GtkBackendSmoke, AHiddenWindowsEventsWaitForItsPageAndKeepTheirOrder) {
  open_and_boot();
  ASSERT_TRUE(backend_->window_action("main", WindowAction::Hide).ok());
  // Doubles as the number of the next tick and runs on through the whole test, so all_arrived()
  // can compare each tick's number with its place in the list.
  std::size_t emitted = 0;
  const auto emit = [&](int count) {
    for (int i = 0; i < count; ++i) deliver("tick", json{{"n", emitted++}});
  };
  // Every tick emitted so far reached the page, once and in order.
  const auto all_arrived = [&] {
    if (!pump_until([&] { return calls("got_tick").size() >= emitted; })) return false;
    const auto got = calls("got_tick");
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i]->args["payload"]["n"] != i) return false;
    }
    return got.size() == emitted;
  };
  // A script of the page's own, run after what was emitted so far, calls the
  // core with the number of ticks the page had seen by then.
  const auto page_calls = [&](const char* cmd) {
    const std::string script =
        std::string("window.__ZARN_SHELL__.invoke('") + cmd + "', { ticks: window.__ticks ?? 0 })";
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    // Takes the first call of that name, so a name serves once per test: hence "probe" and later
    // "keep". A time-out gives a null value, which equals no number of ticks.
    return pump_until([&] { return !calls(cmd).empty(); }) ? calls(cmd).front()->args["ticks"]
                                                           : json();
  };

  emit(3);
  // The page reads its tick count while building the arguments, before the call goes out. It says
  // 0 although three ticks were emitted, and the call itself then lets those three through.
  EXPECT_EQ(page_calls("probe"), 0) << "ticks reached the hidden page before it called";
  EXPECT_TRUE(all_arrived()) << "the page's call releases them";

  emit(2);
  ASSERT_TRUE(backend_->window_action("main", WindowAction::Show).ok());
  EXPECT_TRUE(all_arrived()) << "showing the window releases them";

  ASSERT_TRUE(backend_->window_action("main", WindowAction::Hide).ok());
  // These bring the total to 3 + 2 + 64 = 69, and the page reports that number in its next call.
  // The window is still hidden, so only their number can have released them.
  emit(64);
  EXPECT_TRUE(all_arrived()) << "the 64th waiting tick releases them";

  EXPECT_EQ(page_calls("keep"), 69);
  // The "keep" call stays open from here to the end of the test, and the two ticks that follow are
  // sent to a window that is still hidden.
  ASSERT_TRUE(host_->kept);
  emit(2);
  EXPECT_TRUE(all_arrived()) << "with a call unanswered nothing waits";
  host_->kept({true, "null"});
}

TEST_F(GtkBackendSmoke, NavigationNeverLeavesOurOrigin) {
  open_and_boot();
  // "navigate" comes from the page; "load" is a navigation the
  // view starts itself, as it does for a file dropped onto it.
  struct Case {
    std::string kind, url, logged;
  };
  const Case cases[] = {
      {"navigate", "https://example.invalid/x?secret=1",
       "blocked navigation to https://example.invalid"},
      {"navigate", "zarn://other/index.html", "blocked navigation to zarn://other"},
      {"navigate", "about:blank", "blocked navigation to about:"},
      {"load", "file:///etc/hostname", "blocked navigation to file:"},
      {"load", "http://localhost/index.html", "blocked navigation to http://localhost"},
  };
  // The captured log is not cleared between cases. That works because none of the expected texts
  // is contained in another, so an earlier case cannot satisfy a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.kind == "load") {
      webkit_web_view_load_uri(view(), c.url.c_str());
    } else {
      deliver(c.kind, c.url);
    }
    ASSERT_TRUE(pump_until([&] { return capture_.contains(c.logged); }));
  }
  // The first URL carries "secret=1" in its query; the log may name the origin but not what
  // follows it.
  EXPECT_FALSE(capture_.contains("secret"));
  const auto toplevels = [] {
    GList* all = gtk_window_list_toplevels();
    const auto n = g_list_length(all);
    g_list_free(all);
    return n;
  };
  // Counted before window.open() so that a window opened in spite of the null result would show.
  // The address is one of our own, so the refusal does not hinge on a foreign origin.
  const auto before = toplevels();
  deliver("open", "zarn://localhost/index.html");
  ASSERT_TRUE(pump_until([&] { return !calls("opened").empty(); }));
  EXPECT_EQ(calls("opened").front()->args["isNull"], true);
  EXPECT_EQ(toplevels(), before);
  // The same page still answers: nothing was loaded in its place.
  deliver("tick", json{{"n", 1}});
  ASSERT_TRUE(pump_until([&] { return !calls("got_tick").empty(); }));
  // A reload of our page would pass the other checks but boot a second time.
  EXPECT_EQ(calls("booted").size(), 1u);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "zarn://localhost/index.html");
}

TEST_F(GtkBackendSmoke, PressesOnDragRegionsMoveOrMaximiseTheWindow) {
  open_and_boot();
  struct Case {
    std::string id;
    int button, detail;
    std::string command;  // empty: the press stays with the page
  };
  const Case cases[] = {
      {"bar", 0, 1, "plugin:window|start_dragging"},
      {"bar", 0, 2, "plugin:window|internal_toggle_maximize"},
      {"bar", 2, 1, ""},
      {"button", 0, 1, ""},
      {"kept", 0, 1, ""},
      {"plain", 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " button " + std::to_string(c.button) + " x" + std::to_string(c.detail));
    const std::size_t before = host_->calls.size();
    deliver("press", json{{"id", c.id}, {"button", c.button}, {"detail", c.detail}});
    // "pressed" marks the end of a case. The page dispatches the mouse event synchronously and
    // calls "pressed" afterwards, so a command caused by the press is already in the list in front
    // of it.
    ASSERT_TRUE(pump_until(
        [&] { return host_->calls.size() > before && host_->calls.back().cmd == "pressed"; }));
    std::vector<std::string> made;
    // Stops one short of the end to leave out "pressed" itself. For a double press on "bar" the
    // list holds two new calls, and `made` gets the first.
    for (std::size_t i = before; i + 1 < host_->calls.size(); ++i) {
      made.push_back(host_->calls[i].cmd);
    }
    EXPECT_EQ(made,
              c.command.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.command});
  }
}

TEST_F(GtkBackendSmoke, WindowIsFixedUndecoratedAndCentred) {
  open_and_boot();
  GtkWindow* window = toplevel();
  ASSERT_NE(window, nullptr);
  const std::string info = run_tool({"xwininfo", "-name", "Smoke"});
  // The newline in the searched text ends the number, so that 4480 would not pass for 448.
  EXPECT_NE(info.find("Width: 448\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 720\n"), std::string::npos) << info;
  // Centred on the 1280 x 1024 screen of the test server.
  EXPECT_NE(info.find("Absolute upper-left X:  416\n"), std::string::npos) << info;
  // Half of the space the window leaves free: (1280 - 448) / 2 = 416 across and (1024 - 720) / 2 =
  // 152 down.
  EXPECT_NE(info.find("Absolute upper-left Y:  152\n"), std::string::npos) << info;
  // Motif hints: flags with the decorations bit, decorations none.
  const std::string hints = run_tool({"xprop", "-name", "Smoke", "_MOTIF_WM_HINTS"});
  EXPECT_NE(hints.find("= 0x2, 0x0,"), std::string::npos) << hints;
  EXPECT_FALSE(gtk_window_get_resizable(window));
}

TEST_F(GtkBackendSmoke, AGivenPositionWinsOverCentringAndMovesAreReported) {
  WindowConfig config = main_config();
  // main_config() also asks for centring, which would give 416, 152; the two settings compete
  // here.
  config.position = Position{100, 50};
  ASSERT_TRUE(backend_->create_window(config).ok());
  ASSERT_TRUE(pump_until([&] { return !calls("booted").empty(); }));
  const std::string info = run_tool({"xwininfo", "-name", "Smoke"});
  EXPECT_NE(info.find("Absolute upper-left X:  100\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  50\n"), std::string::npos) << info;
  EXPECT_EQ(backend_->window_position("main").value_or({}), (Position{100, 50}));

  gtk_window_move(toplevel(), 300, 200);  // as a drag by the user ends
  ASSERT_TRUE(pump_until([&] { return host_->last_move == Position{300, 200}; }));
  EXPECT_EQ(backend_->window_position("main").value_or({}), (Position{300, 200}));
}

TEST_F(GtkBackendSmoke, CloseRequestsGoToTheShellWhichDecides) {
  open_and_boot();
  gtk_window_close(toplevel());  // as the window manager's close button does
  ASSERT_TRUE(pump_until([&] { return host_->close_requests == 1; }));
  EXPECT_EQ(backend_->window_query("main", WindowQuery::Visible).value_or(false), true);

  struct Step {
    WindowAction action;
    bool visible;
  };
  for (const Step& step : {Step{WindowAction::Hide, false}, Step{WindowAction::Show, true}}) {
    ASSERT_TRUE(backend_->window_action("main", step.action).ok());
    // The fallback is the opposite of what the step expects, so a failed query cannot pass as the
    // right answer: after Hide it would read as true.
    EXPECT_EQ(backend_->window_query("main", WindowQuery::Visible).value_or(!step.visible),
              step.visible);
  }

  host_->prevent_close = false;
  gtk_window_close(toplevel());
  ASSERT_TRUE(
      pump_until([&] { return !backend_->window_query("main", WindowQuery::Visible).ok(); }));
  // The window is gone, not hidden: the backend now reports an error for its label, where a hidden
  // window would still answer.
  EXPECT_EQ(toplevel(), nullptr);
  EXPECT_FALSE(backend_->window_action("main", WindowAction::Show).ok());
  EXPECT_FALSE(backend_->window_position("main").ok());
}

TEST_F(GtkBackendSmoke, BrowserStorageOutlivesTheBackend) {
  open_and_boot();
  EXPECT_EQ(calls("booted").front()->args["previous"], nullptr);
  // A second run on the same folders finds what the first stored.
  for (auto& t : host_->workers) t.join();
  // TearDown() joins whatever is in this list, and joining a thread twice throws. The new host
  // starts with no recorded calls, so open_and_boot() waits for the second page and is not
  // satisfied by the first one's "booted".
  host_->workers.clear();
  backend_.reset();
  backend_ = std::make_unique<GtkBackend>(
      GtkBackendOptions{(data_dir_ / "data").string(), (data_dir_ / "cache").string()});
  host_ = std::make_unique<TestHost>(*backend_);
  ASSERT_TRUE(backend_->init(*host_, config_).ok());
  open_and_boot();
  EXPECT_EQ(calls("booted").front()->args["previous"], "v");
}

// The built front end from the compiled-in table, under its own policy. A
// document-start script tries an inline script once the page is parsed: had
// it run, its call would come before the "inline_tried" call.
TEST_F(GtkBackendSmoke, TheEmbeddedFrontEndBootsUnderItsPolicy) {
  // Resolver and scripts are both replaced before the window exists. The lookup lives inside the
  // lambda and so lasts as long as the host uses it.
  host_->resolver = [lookup =
                         vorlix::context::AssetLookup(vorlix::context::embedded_asset_table())](
                        std::string_view path) -> std::optional<AssetResponse> {
    auto served = lookup.serve(path);
    if (!served) return std::nullopt;
    return AssetResponse{200, served->mime_type, served->headers, served->body};
  };
  host_->scripts = {R"JS(
const shell = window.__ZARN_SHELL__;
document.addEventListener('securitypolicyviolation', (e) => {
  shell.invoke('csp_violation', { directive: e.violatedDirective });
});
document.addEventListener('DOMContentLoaded', () => {
  const inline = document.createElement('script');
  inline.textContent = "window.__ZARN_SHELL__.invoke('inline_ran', {})";
  document.head.append(inline);
  shell.invoke('inline_tried', {});
  // The page comes up on the sign-in screen with its e-mail field.
  const shown = setInterval(() => {
    if (!document.querySelector('[data-view="login"] #login-email')) return;
    clearInterval(shown);
    shell.invoke('sign_in_shown', {});
  }, 50);
});)JS"};
  // open_and_boot() is no use here, as it waits for the "booted" call of the test page.
  ASSERT_TRUE(backend_->create_window(main_config()).ok());
  ASSERT_TRUE(pump_until([&] { return !calls("inline_tried").empty(); }));
  ASSERT_TRUE(pump_until([&] { return !calls("csp_violation").empty(); }));
  EXPECT_TRUE(calls("inline_ran").empty());
  EXPECT_EQ(
      calls("csp_violation").front()->args["directive"].get<std::string>().rfind("script-src", 0),
      0u);
  // The front end's own modules ran and called the core from our page.
  ASSERT_TRUE(pump_until([&] {
    // Leaves out the calls by which the script above reports violations and its inline attempt,
    // since those would come even if no module of the front end ran.
    for (const auto& c : host_->calls) {
      if (c.cmd != "csp_violation" && c.cmd.rfind("inline_", 0) != 0) return true;
    }
    return false;
  }));
  ASSERT_TRUE(pump_until([&] { return !calls("sign_in_shown").empty(); }));
  for (const auto& c : host_->calls) {
    EXPECT_EQ(c.caller.url, "zarn://localhost/index.html") << c.cmd;
    EXPECT_TRUE(c.caller.top_frame) << c.cmd;
  }
}

TEST_F(GtkBackendSmoke, PostedTasksRunInOrderAndQuitEndsTheLoop) {
  // Needs no lock: the tasks that fill it run on the thread that runs the loop, and it is read
  // after run_loop() has returned. The quit is posted last, so the 200 tasks come before it.
  std::vector<int> seen;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) backend_->post([&seen, i] { seen.push_back(i); });
    backend_->post([&] { backend_->quit(); });
  });
  // Ends a loop that the posted quit did not end.
  bool stuck = false;
  const guint watchdog = g_timeout_add_seconds(
      60,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &stuck);
  backend_->run_loop();
  // Joined before the first assertion that can leave the test, because destroying a thread that
  // was not joined ends the program.
  poster.join();
  ASSERT_FALSE(stuck) << "the posted quit did not end the loop";
  // Reached only if the watchdog did not fire. Had it fired, it would have removed itself and the
  // id would no longer be valid.
  g_source_remove(watchdog);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace zv::shell::gtk
