/*
 * Drives the get_log_paths and open_log_path commands of a CorePeer, then calls the functions
 * behind them directly. The programs that would open a window are replaced by recorders from the
 * base fixture, which leave their arguments in a file the tests read back. A request goes from the
 * kind to a path, and from there to gdbus for a file or to the opener for a folder; the opener
 * also steps in when gdbus fails.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/common/core_peer.hpp"
#include "tests/common/wait.hpp"
#include "tests/support/diag/diag_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vorlix::testing::CorePeer;
using vorlix::testing::CorePeerOptions;
using vorlix::testing::ScopedEnv;
using zv::shell::CallReply;
namespace support = vorlix::support;

// The opener runs detached: its record appears a little later.
bool wait_for(const std::filesystem::path& path) {
  // A size above zero is asked for because the file may exist a moment before its text is written.
  return zv::test::eventually(
      [&] { return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0; });
}

class LogPathsTest : public vorlix::testing::DiagTest {
 protected:
  LogPathsTest() {
    opener = recorder("xdg-open");
    // A change to settings is followed by apply, here and in the tests, since the peers are given
    // cell and not settings.
    settings.gdbus = recorder("gdbus");
    apply();
  }

  CallReply open(CorePeer& core, const std::string& kind) {
    return core.backend->call("open_log_path", {{"kind", kind}});
  }

  // dir belongs to the base class and is ready before these members. Setting XDG_DATA_HOME here,
  // before a test makes its peer, puts the app's folders under dir, where app_dir and log_dir
  // expect them.
  ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
  std::string opener;
  std::filesystem::path app_dir = dir / "data" / "test.zv.core";
  std::filesystem::path log_dir = app_dir / "logs";
};

TEST_F(LogPathsTest, ReportsTheFiveLocations) {
  CorePeer core(CorePeerOptions{
      .opener_program = opener, .product_name = "ZARN Vorlix", .support_settings = cell});
  const auto reply = core.backend->call("get_log_paths");
  ASSERT_TRUE(reply.ok) << reply.data;
  nlohmann::ordered_json expected = {
      {"appLog", (log_dir / "ZARN Vorlix.log").string()},
      {"installLog", settings.install_log},
      {"serviceEventLog", "systemd journal → ZAZERADIvureri"},
      {"webview2Cache", (app_dir / "webview").string()},
      {"installDir", zv::platform::executable_path()->parent_path().string()}};
  EXPECT_EQ(reply.data, expected.dump());
}

TEST_F(LogPathsTest, MissingFileIsReportedWhileItsFolderStillOpens) {
  CorePeer core(CorePeerOptions{
      .opener_program = opener, .product_name = "ZARN Vorlix", .support_settings = cell});
  std::filesystem::create_directories(log_dir);

  EXPECT_EQ(open(core, "appLog"),
            (CallReply{false, "Pfad existiert nicht: " + (log_dir / "ZARN Vorlix.log").string()}));
  EXPECT_EQ(open(core, "installLog"),
            (CallReply{false, "Pfad existiert nicht: " + settings.install_log}));
  EXPECT_FALSE(was_run("xdg-open"));
  EXPECT_FALSE(was_run("gdbus"));

  EXPECT_EQ(open(core, "logFolder"), (CallReply{true, "null"}));
  ASSERT_TRUE(wait_for(dir / "xdg-open.args"));
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{log_dir.string()});
  EXPECT_FALSE(was_run("gdbus"));  // a folder is opened, not revealed
}

TEST_F(LogPathsTest, AFileIsShownSelectedAndItsFolderOpensWhenTheFileManagerFails) {
  vorlix::testing::spit(log_dir / "ZARN Vorlix.log", "[2026-05-14][10:00:00][x][INFO] hello\n");
  {
    CorePeer core(CorePeerOptions{
        .opener_program = opener, .product_name = "ZARN Vorlix", .support_settings = cell});

    EXPECT_EQ(open(core, "appLog"), (CallReply{true, "null"}));
    // The path goes as a URI in a quoted list, with the space of the file name as %20; the last,
    // empty argument is the startup ID that ShowItems takes.
    EXPECT_EQ(recorded("gdbus"), (std::vector<std::string>{
                                     "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                     "--object-path", "/org/freedesktop/FileManager1", "--method",
                                     "org.freedesktop.FileManager1.ShowItems",
                                     "['file://" + log_dir.string() + "/ZARN%20Vorlix.log']", ""}));
    EXPECT_FALSE(was_run("xdg-open"));  // never the file itself

    // This recorder also exits with 1, so the file can't be shown and the opener gets its folder
    // instead.
    settings.gdbus = recorder("gdbus-down", "echo 'no session bus' >&2; exit 1");
    apply();
    EXPECT_EQ(open(core, "appLog"), (CallReply{true, "null"}));
    ASSERT_TRUE(wait_for(dir / "xdg-open.args"));
    EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{log_dir.string()});
  }

  // Neither works: the opener's own error.
  settings.gdbus = (dir / "no-gdbus").string();
  apply();
  // Starting a program that does not exist gives error 2, ENOENT. The prefix tells the two routes
  // apart: reveal for a file, open for a folder.
  CorePeer broken({.opener_program = (dir / "no-opener").string(), .product_name = "ZARN Vorlix"});
  EXPECT_EQ(open(broken, "appLog"),
            (CallReply{false, "reveal failed: No such file or directory (os error 2)"}));
  std::filesystem::create_directories(app_dir / "webview");
  EXPECT_EQ(open(broken, "webView2Cache"),
            (CallReply{false, "open failed: No such file or directory (os error 2)"}));
}

TEST_F(LogPathsTest, RelativePathsAreNeverLookedUp) {
  // "unknown" (no log folder known) and the empty folder of it exist here on purpose.
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back below for the tests that
  // follow.
  std::filesystem::current_path(dir);
  vorlix::testing::spit(dir / "unknown", "not ours");
  CorePeer core(CorePeerOptions{.opener_program = opener, .support_settings = cell});
  const auto app = core.run->handle();
  for (const std::string path : {"unknown", "", "unknown/test.zv.core/webview", "."}) {
    const auto st = support::open_log_path(app, settings, path);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error(), "Pfad existiert nicht: " + path);
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(was_run("xdg-open"));
  EXPECT_FALSE(was_run("gdbus"));

  const support::LogPaths unknown{"unknown", "", "", "", ""};
  // "unknown" has no parent folder, so the result is empty and not the working folder.
  EXPECT_EQ(support::resolve_log_path(unknown, support::LogKind::LogFolder), "");
  const support::LogPaths known{"/a/logs/ZARN Vorlix.log", "", "", "", ""};
  EXPECT_EQ(support::resolve_log_path(known, support::LogKind::LogFolder), "/a/logs");
  // ä is two bytes in UTF-8, hence %C3%A4. The quote and the bracket are encoded as well; left as
  // they are, they could end the quoted list handed to gdbus.
  EXPECT_EQ(support::file_uri("/a b/ä'x].log"), "file:///a%20b/%C3%A4%27x%5D.log");
}

}  // namespace
