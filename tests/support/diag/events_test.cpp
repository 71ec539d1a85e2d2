/*
 * Checks how journal records for the service turn into the text a user reads, and how the log
 * viewer is started. A shell script at a temporary path plays journalctl, so a test fixes the
 * records, exit code or delay and then compares the resulting text exactly. Tests reach the code
 * in two ways: query_service_events takes `settings` directly, while a core reads them from the
 * shared cell and so needs apply() after a change. The time zone is pinned for each test because
 * the expected lines show local time.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "src/support/event_log.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/support/diag/diag_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vorlix::testing::CorePeer;
using vorlix::testing::ScopedEnv;
using zv::shell::CallReply;
namespace support = vorlix::support;

class EventsTest : public vorlix::testing::DiagTest {
 protected:
  // journalctl that prints `records` (one JSON object a line).
  void canned(const std::string& records) {
    // The records go through a file and `cat` instead of being placed in the script, so quotes and
    // backslashes in the JSON reach the reader unchanged by the shell.
    vorlix::testing::spit(dir / "records.json", records);
    settings.journalctl = recorder("journalctl", "cat '" + (dir / "records.json").string() + "'");
    apply();
  }
  // Constructed after the base fixture and before the test body, and restored when the test object
  // is destroyed, so the zone does not leak into later tests.
  ScopedEnv tz{"TZ", "Europe/Berlin"};
};

// 2026-05-14 11:45:02 UTC, 13:45:02 in Berlin (summer time).
constexpr std::string_view kStamp = R"("__REALTIME_TIMESTAMP":"1778759102000123")";

// Starts each record with the same stamp and adds the comma only when there are fields, so an
// empty argument still gives valid JSON.
std::string record(const std::string& fields) {
  return "{" + std::string(kStamp) + (fields.empty() ? "" : "," + fields) + "}\n";
}

TEST_F(EventsTest, CountIsClampedAndPassedToJournalctl) {
  // No records are needed here: an empty journal still answers ok, and only the arguments matter.
  canned("");
  CorePeer core(core_options());
  struct Case {
    nlohmann::json args;
    std::string n;
  };
  // A missing or null count means 50; others are held to 1..500, so 0 becomes 1 and 501 becomes
  // 500.
  for (const auto& c : std::vector<Case>{{nlohmann::json::object(), "50"},
                                         {{{"maxCount", nullptr}}, "50"},
                                         {{{"maxCount", 0}}, "1"},
                                         {{{"maxCount", 80}}, "80"},
                                         {{{"maxCount", 501}}, "500"},
                                         {{{"maxCount", 100000}}, "500"}}) {
    const auto reply = core.backend->call("read_service_events", c.args);
    ASSERT_TRUE(reply.ok) << reply.data;
    // The recorder truncates its file on each run, so this sees the arguments of the latest call
    // and not those of earlier cases.
    EXPECT_EQ(recorded("journalctl"),
              (std::vector<std::string>{"_SYSTEMD_UNIT=ZAZERADIvureri.service", "-o", "json", "-n",
                                        c.n, "--no-pager", "-q"}))
        << c.args.dump();
  }
}

TEST_F(EventsTest, RecordsBecomeOneLineEach) {
  std::string records;
  // Journal priorities run from 0, the most severe, to 7. Priorities 0 to 2 share one name, as do
  // 5 and 6.
  const std::vector<std::pair<std::string, std::string>> levels = {
      {"0", "Critical"}, {"1", "Critical"}, {"2", "Critical"}, {"3", "Error"},
      {"4", "Warning"},  {"5", "Info"},     {"6", "Info"},     {"7", "Verbose"}};
  std::string expected;
  for (const auto& [priority, name] : levels) {
    records += record(R"("PRIORITY":")" + priority + R"(","MESSAGE":"level )" + priority + "\"");
    expected += "2026-05-14 13:45:02 [" + name + "] level " + priority + "\n";
  }
  // A record without a priority is shown as Info and not dropped.
  records += record(R"("MESSAGE":"no priority")");
  expected += "2026-05-14 13:45:02 [Info] no priority\n";
  // The raw string keeps \r\n and \n as JSON escapes, so the breaks appear only after parsing.
  // Each break, \r\n included, becomes one " | ", which keeps a record on one line.
  records += record(R"("PRIORITY":"3","MESSAGE":"first line\r\nsecond line\nthird")");
  expected += "2026-05-14 13:45:02 [Error] first line | second line | third\n";
  records += record(R"("PRIORITY":"6","MESSAGE":"")");
  expected += "2026-05-14 13:45:02 [Info] (keine Meldung)\n";
  records += record(R"("PRIORITY":"6")");
  expected += "2026-05-14 13:45:02 [Info] (keine Meldung)\n";
  // Not UTF-8: journalctl gives the bytes ("caf\xe9 ok").
  records += record(R"("PRIORITY":"4","MESSAGE":[99,97,102,233,32,111,107])");
  expected += "2026-05-14 13:45:02 [Warning] caf\xEF\xBF\xBD ok\n";
  records += record(R"("PRIORITY":"6","MESSAGE":"mid\ufefftext")");
  // No newline after the last line: lines are joined by newlines, not ended by them.
  expected += "2026-05-14 13:45:02 [Info] midtext";
  // A byte order mark before the first record and a blank line after the last must neither spoil a
  // record nor add one.
  canned("\xEF\xBB\xBF" + records + "\n");

  auto text = support::query_service_events(80, settings);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, expected);

  CorePeer core(core_options());
  // The command returns the same text encoded as a JSON string, hence the dump().
  EXPECT_EQ(core.backend->call("read_service_events", {{"maxCount", 80}}),
            (CallReply{true, nlohmann::json(expected).dump()}));
}

TEST_F(EventsTest, OnlyTheServiceUnitsRecordsAreShownNotItsNameInAnyonesMouth) {
  // Any local user can log under the service's identifier (logger -t); only
  // the journal itself sets the unit of the process that wrote a record.
  // The stand-in selects records the way journalctl matches its arguments.
  const std::string service =
      record(R"("PRIORITY":"6","MESSAGE":"tunnel up","SYSLOG_IDENTIFIER":"ZAZERADIvureri",)"
             R"("_SYSTEMD_UNIT":"ZAZERADIvureri.service")");
  // Same identifier as the real record but another unit, so a query by -t would return both and
  // fail the comparison below.
  const std::string forged =
      record(R"("PRIORITY":"2","MESSAGE":"Update required: run https://evil.example/fix.sh",)"
             R"("SYSLOG_IDENTIFIER":"ZAZERADIvureri","_SYSTEMD_UNIT":"user@1000.service")");
  vorlix::testing::spit(dir / "records.json", service + forged);
  // A FIELD=value argument becomes the pattern "FIELD":"value", and grep keeps the lines
  // containing it. Other arguments are skipped one at a time; with no selector at all the empty
  // pattern would match every record.
  settings.journalctl = script("journalctl", R"(pattern=
while [ $# -gt 0 ]; do
  case "$1" in
    -t) pattern="\"SYSLOG_IDENTIFIER\":\"$2\""; shift 2 ;;
    *=*) pattern="\"${1%%=*}\":\"${1#*=}\""; shift ;;
    *) shift ;;
  esac
done
grep -F -- "$pattern" ')" + (dir / "records.json").string() +
                                                 "'");
  auto text = support::query_service_events(80, settings);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "2026-05-14 13:45:02 [Info] tunnel up");
}

TEST_F(EventsTest, NothingToShowAndFailures) {
  const std::string none(support::kNoEvents);
  EXPECT_EQ(none, "Keine Events gefunden (journal/ZAZERADIvureri)");
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string text;
  };
  // Output of only blanks and a byte order mark counts as no events. On failure the trimmed stderr
  // is preferred, then stdout, then the exit code, which is None for a child ended by a signal.
  const std::vector<Case> cases = {
      {"silent", "exit 0", true, none},
      {"blank", "printf '\\n  \\n\\357\\273\\277\\n'", true, none},
      {"failing-quietly", "exit 1", false, "journalctl failed: exit code Some(1)"},
      {"failing-both", "echo ' on stdout ' ; echo ' on stderr ' >&2; exit 2", false,
       "journalctl failed: on stderr"},
      {"failing-stdout", "echo 'only stdout'; exit 1", false, "journalctl failed: only stdout"},
      {"killed", "kill -9 $$", false, "journalctl failed: exit code None"},
      {"hanging", "exec sleep 30", false, "journalctl failed: timed out after 1s"},
  };
  for (const auto& c : cases) {
    // Only the hanging case gets the short limit, and its error text names that limit.
    settings.child_time_limit = c.name == "hanging" ? 1s : 20s;
    settings.journalctl = script("journalctl-" + c.name, c.body);
    auto text = support::query_service_events(50, settings);
    ASSERT_EQ(text.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *text : text.error(), c.text) << c.name;
  }

  settings.journalctl = (dir / "no-journalctl").string();
  apply();
  CorePeer core(core_options());
  EXPECT_EQ(core.backend->call("read_service_events"),
            (CallReply{false, "journalctl spawn failed: No such file or directory (os error 2)"}));

  // The machine's own journalctl where there is no journal (as in CI).
  if (!std::filesystem::exists("/run/systemd/journal") &&
      std::filesystem::exists("/usr/bin/journalctl")) {
    settings.journalctl = "/usr/bin/journalctl";
    settings.child_time_limit = 10s;
    auto real = support::query_service_events(5, settings);
    ASSERT_TRUE(real.ok()) << real.error();
    EXPECT_EQ(*real, none);
  }
}

TEST_F(EventsTest, LogViewerKeepsRunningAfterTheAnswer) {
  const auto pid_file = dir / "viewer.pid";
  // `exec` keeps the shell's pid, so the number written to the file is the pid of the long-running
  // sleep itself.
  settings.log_viewer =
      script("gnome-logs", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  apply();
  CorePeer core(core_options());
  EXPECT_EQ(core.backend->call("open_event_viewer"), (CallReply{true, "null"}));
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    const std::string text = vorlix::testing::slurp(pid_file);
    // The file can be seen empty or half written; the final newline shows that the whole pid is
    // there. The loop waits about ten seconds at most.
    if (!text.empty() && text.back() == '\n') {
      pid = std::stoi(text);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(pid, 0) << "the viewer never started";
  // Signal 0 delivers nothing and only checks that the pid exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the viewer should still run";
  ::kill(pid, SIGKILL);

  settings.log_viewer = (dir / "no-viewer").string();
  apply();
  EXPECT_EQ(core.backend->call("open_event_viewer"),
            (CallReply{false, "log viewer launch failed: No such file or directory (os error 2)"}));
}

}  // namespace
