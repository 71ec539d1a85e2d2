// Events reach the page once each, in emission order; every page call gets
// exactly one answer.
#include <thread>

#include "fixture.hpp"
#include "shell/plugins/process.hpp"

namespace zv::shell {
namespace {

using headless::DeliveredEvent;
using headless::HeadlessBackend;
using headless::HeadlessRun;

// Runs a headless shell and checks what its page gets back: the events it listens for and the
// answers to its calls. start builds the app around a test's own handler and returns the running
// app together with its backend. Tests then act as the page through the backend and emit through
// an app handle. Listening has to come before emitting, and sync before a check that no reply has
// already put in order.
struct Running {
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<HeadlessRun> run;
};

Running start(InvokeHandler handler, std::string id = "test.zv.shell") {
  Running r;
  // Has to come first: it fills in r.backend, which the HeadlessRun below needs.
  auto builder = headless::make_builder(r.backend);
  builder.invoke_handler(std::move(handler));
  builder.plugin(plugins::process());
  auto app = builder.build(testing::config_with_table(std::move(id)));
  // ASSERT_TRUE would not compile here, since it returns without a value.
  EXPECT_TRUE(app.ok());
  r.run = std::make_unique<HeadlessRun>(std::move(app).value(), r.backend);
  return r;
}

// Keeps order and duplicates, so comparing with 0, 1, 2... shows a lost, repeated or swapped tick.
// From a0, b0, a1 the sender "a" gives {0, 1}.
std::vector<int> ticks_from(const std::vector<DeliveredEvent>& events, const std::string& from) {
  std::vector<int> out;
  for (const auto& e : events) {
    // Parsed before the name is looked at, so the payload of every event passed in must be valid
    // JSON.
    auto payload = nlohmann::json::parse(e.payload);
    if (e.event == "tick" && payload["from"] == from) out.push_back(payload["n"].get<int>());
  }
  return out;
}

TEST(Events, EachEmitIsDeliveredOnceInOrderAndBeforeALaterReply) {
  constexpr int kCount = 300;
  auto r = start([](Invoke& call) {
    if (call.command() != "burst") return false;
    // Two runtime threads emit at once; the command answers after both, so
    // the page must hold every tick of both, each thread's in its order.
    std::thread([call = std::move(call)]() mutable {
      // Takes its own app handle, because the call itself stays with the outer thread.
      std::thread other([app = call.app()] {
        for (int i = 0; i < kCount; ++i) app.emit("tick", nlohmann::json{{"from", "b"}, {"n", i}});
      });
      for (int i = 0; i < kCount; ++i)
        call.app().emit("tick", nlohmann::ordered_json{{"from", "a"}, {"n", i}});
      // The page never listens for this one; the total at the end would be 601 if it were
      // delivered.
      call.app().emit("unheard", nlohmann::json::object());
      // Without this join the answer could overtake the ticks of "b".
      other.join();
      call.resolve(nlohmann::json("done"));
    }).detach();
    // Claims the command at once; the answer follows from the thread that now owns the call.
    return true;
  });
  testing::listen(*r.backend, "tick");
  EXPECT_EQ(r.backend->call("burst"), (CallReply{true, R"("done")"}));
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  // Read straight after the reply with no sync, so a tick arriving later than the reply would be
  // missing.
  const auto events = r.backend->events();
  EXPECT_EQ(ticks_from(events, "a"), expected);
  EXPECT_EQ(ticks_from(events, "b"), expected);
  EXPECT_EQ(events.size(), 2u * kCount);  // nothing twice, nothing unheard
}

TEST(Events, UnlistenStopsDelivery) {
  auto r = start([](Invoke&) { return false; });
  testing::listen(*r.backend, "tick", 5);
  r.run->handle().emit("tick", nlohmann::json{{"from", "a"}, {"n", 1}});
  r.backend->sync();
  // The eventId is the handler number 5 given to listen above.
  ASSERT_TRUE(r.backend->call("plugin:event|unlisten", {{"event", "tick"}, {"eventId", 5}}).ok);
  r.run->handle().emit("tick", nlohmann::json{{"from", "a"}, {"n", 2}});
  // A tick wrongly delivered after the unlisten has to be in the list before it is read.
  r.backend->sync();
  EXPECT_EQ(ticks_from(r.backend->events(), "a"), std::vector<int>{1});
}

TEST(Calls, EveryCallGetsExactlyOneAnswer) {
  auto r = start([](Invoke& call) {
    const std::string& c = call.command();
    if (c == "twice") {
      // The first answer counts: the page sees 1, and the 2 and the rejection change nothing.
      call.resolve(nlohmann::json(1));
      call.resolve(nlohmann::json(2));
      call.reject("late");
      return true;
    }
    if (c == "dropped") return true;  // handled, but never answered
    if (c == "later") {
      std::thread([call = std::move(call)]() mutable {
        // ordered_json keeps z before a; plain json would sort the keys and the expected text
        // would differ.
        call.resolve(nlohmann::ordered_json{{"z", 1}, {"a", 2}});
      }).detach();
      return true;
    }
    if (c == "moved_and_dropped") {
      // The call dies unanswered with the thread's closure, and the page must still be told.
      std::thread([call = std::move(call)] {}).detach();
      return true;
    }
    if (c == "answered_but_false") {
      // An answer already given wins over the "not found" that returning false brings for an
      // unknown command.
      call.reject("own error");
      return false;
    }
    if (c == "throws") throw std::runtime_error("boom");
    return false;
  });
  struct Case {
    const char* command;
    CallReply reply;
  } cases[] = {
      {"twice", {true, "1"}},
      {"dropped", {false, "Command dropped ended without a reply"}},
      {"later", {true, R"({"z":1,"a":2})"}},
      {"moved_and_dropped", {false, "Command moved_and_dropped ended without a reply"}},
      {"answered_but_false", {false, "own error"}},
      {"throws", {false, "boom"}},
      {"unknown", {false, "Command unknown not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(r.backend->call(c.command), c.reply);
  }
  // Lets a surplus answer, such as the second one of "twice", arrive before the counts are
  // compared.
  r.backend->sync();
  EXPECT_EQ(r.backend->replies_received(), r.backend->calls_made());
  EXPECT_EQ(r.backend->calls_made(), std::size(cases));
}

TEST(Calls, PluginArgumentsAreChecked) {
  auto r = start([](Invoke&) { return false; });
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"plugin:event|listen",
       {{"handler", 1}},
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"plugin:event|listen",
       {{"event", 5}, {"handler", 1}},
       "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", -1}},
       "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32"},
      {"plugin:process|exit",
       {{"code", "3"}},
       "invalid args `code` for command `exit`: invalid type: string \"3\", expected i32"},
      // Null counts as missing for the plug-ins' required arguments.
      {"plugin:event|listen",
       {{"event", nullptr}, {"handler", 1}},
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", nullptr}},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", 1.5}},
       "invalid args `handler` for command `listen`: invalid type: floating point `1.5`, expected "
       "u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(r.backend->call(c.command, c.args), (CallReply{false, c.error}));
  }
  // A bytes body has no keys at all, so the error names the payload kind and not a missing key.
  EXPECT_EQ(r.backend->call_body("plugin:event|listen", RawBytes{{0x01}}),
            (CallReply{false,
                       "invalid args `event` for command `listen`: command listen expected a value "
                       "for key event but the IPC call used a bytes payload"}));
  // The exit call with code "3" was refused, so it must not have ended the app.
  EXPECT_FALSE(r.run->finished());
}

}  // namespace
}  // namespace zv::shell
