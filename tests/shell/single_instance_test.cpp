// One instance per user: a second start hands over its arguments and
// working folder, and the first instance hears of it on its main thread.
#include "shell/plugins/single_instance.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "base/log.hpp"
#include "fixture.hpp"
#include "tests/common/wait.hpp"

extern char** environ;

namespace zv::shell {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessRun;
using plugins::InstanceLock;

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  bool on_main_thread = false;
};

class SingleInstance : public ::testing::Test {
 protected:
  // `focus`: the handler brings the main window forward, as the program's does.
  void start_first(bool focus = false) {
    auto builder = headless::make_builder(backend_);
    builder.plugin(plugins::single_instance(
        [this, focus](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
          if (focus) {
            auto window = app.get_window("main");
            if (window) (void)window->set_focus();
          }
          if (handed_++ == 0)
            handovers_.set_value({std::move(args), std::move(cwd), app.on_main_thread()});
        }));
    auto app = builder.build(headless::test_config(kId));
    ASSERT_TRUE(app.ok()) << app.error();
    run_ = std::make_unique<HeadlessRun>(std::move(app).value(), backend_);
  }

  static constexpr const char* kId = "test.zv.single";
  testing::TempDir dir_;
  testing::EnvVar runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<HeadlessRun> run_;
  std::promise<Handover> handovers_;
  int handed_ = 0;
};

// Runs a second start with this environment on top of ours; its exit status.
int second_start(const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& id) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("DESKTOP_STARTUP_ID=") || entry.starts_with("XDG_ACTIVATION_TOKEN="))
      continue;
    entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = ZV_SECOND_INSTANCE, arg = id;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return zv::test::wait_child(pid);
}

TEST_F(SingleInstance, ASecondProcessHandsOverAndExits) {
  start_first();
  const std::filesystem::path cwd = dir_.path() / "elsewhere";
  std::filesystem::create_directory(cwd);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string program = ZV_SECOND_INSTANCE;
  std::string id = kId, a1 = "--minimized", a2 = "zarn vorlix ü";
  char* argv[] = {program.data(), id.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const int status = zv::test::wait_child(pid);
  ASSERT_NE(status, -1) << "the second process did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 3 would mean it became a first instance

  auto handed = handovers_.get_future();
  const Handover h = zv::test::get_within(handed, "the handover");
  EXPECT_EQ(h.args, (std::vector<std::string>{program, id, a1, a2}));
  EXPECT_EQ(h.cwd, cwd.string());
  EXPECT_TRUE(h.on_main_thread);
  EXPECT_FALSE(run_->finished());
}

// The launch of a second start (its startup-notification id under X11, its
// activation token under Wayland) reaches the focus request it causes, and
// only that one.
TEST_F(SingleInstance, ASecondStartsLaunchGoesWithTheFocusItCauses) {
  start_first(/*focus=*/true);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    Activation expected;
  };
  const std::vector<Case> cases = {
      {"startup id",
       {{"DESKTOP_STARTUP_ID", "launcher-4711-host_TIME123456"}},
       {"launcher-4711-host_TIME123456", "", 0}},
      {"activation token", {{"XDG_ACTIVATION_TOKEN", "wl-token-1"}}, {"", "wl-token-1", 0}},
      {"both",
       {{"DESKTOP_STARTUP_ID", "id_TIME9"}, {"XDG_ACTIVATION_TOKEN", "t"}},
       {"id_TIME9", "t", 0}},
      {"from a terminal", {}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int status = second_start(cases[i].env, kId);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(zv::test::wait_until([&] { return backend_->focus_activations().size() > i; },
                                     "the focus after the second start"));
    EXPECT_EQ(backend_->focus_activations()[i], cases[i].expected);
  }
  // A focus request of the program's own, later, has none.
  run_->handle().post([app = run_->handle()] {
    if (auto window = app.get_window("main")) (void)window->set_focus();
  });
  backend_->sync();
  ASSERT_EQ(backend_->focus_activations().size(), cases.size() + 1);
  EXPECT_EQ(backend_->focus_activations().back(), Activation{});
}

TEST_F(SingleInstance, TheLockPassesOnOnlyWhenTheFirstInstanceEnds) {
  start_first();
  auto second = InstanceLock::acquire(kId, {});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE((*second)->primary());
  ASSERT_TRUE((*second)->notify_primary({{"a"}, "/"}).ok());
  auto handed = handovers_.get_future();
  EXPECT_EQ(zv::test::get_within(handed, "the handover").args, std::vector<std::string>{"a"});

  struct stat st {};
  ASSERT_EQ(stat((*second)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  run_->handle().exit(0);
  EXPECT_EQ(run_->wait(), 0);
  std::promise<InstanceLock::Message> got;
  auto third = InstanceLock::acquire(kId, [&](InstanceLock::Message m) { got.set_value(m); });
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE((*third)->primary());
  ASSERT_TRUE((*second)->notify_primary({{"b"}, "/tmp"}).ok());
  auto message = got.get_future();
  EXPECT_EQ(zv::test::get_within(message, "the third instance's message").cwd, "/tmp");
}

// A session whose runtime folder is gone: the program still starts, in a
// private folder of ours that every start finds, and says so in the log.
TEST_F(SingleInstance, AMissingRuntimeFolderFallsBackToAPrivateFolder) {
  testing::TempDir tmp;
  testing::EnvVar temp{"TMPDIR", tmp.path().string()};
  const std::string missing = (dir_.path() / "gone").string();
  testing::EnvVar runtime{"XDG_RUNTIME_DIR", missing};
  log::Capture log;
  start_first();

  const auto fallback = tmp.path() / ("zv-runtime-" + std::to_string(getuid()));
  struct stat st {};
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A later start finds the first one there.
  auto second = InstanceLock::acquire(kId, {});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE((*second)->primary());
  EXPECT_EQ((*second)->socket_path(), fallback / (std::string(kId) + ".sock"));
  ASSERT_TRUE((*second)->notify_primary({{"a"}, "/"}).ok());
  EXPECT_EQ(handovers_.get_future().get().args, std::vector<std::string>{"a"});

  // Posted before the hand-over, so it has run by now.
  const std::string expected = "[single-instance] XDG_RUNTIME_DIR " + missing +
                               " cannot be used: No such file or directory (os error 2); lock and "
                               "socket are in " +
                               fallback.string();
  EXPECT_EQ(log.messages(log::Level::Error), std::vector<std::string>{expected});
}

// The fallback's name taken first (by another user, or by anything that is
// not a private folder of ours) is refused, every time and with the reason,
// instead of a folder per start that would let a second instance run
// beside the first. A session's own runtime folder still serves.
TEST_F(SingleInstance, ASquattedFallbackFolderIsRefused) {
  testing::TempDir ours;  // a private folder of this user, for the link
  testing::TempDir tmp;
  testing::EnvVar temp{"TMPDIR", tmp.path().string()};
  const auto fallback = tmp.path() / ("zv-runtime-" + std::to_string(getuid()));
  const std::string not_private = "not a private folder of this user";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"another user's folder",
       [&] {
         ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
         ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
       },
       not_private, true},
      {"a folder of ours others may enter",
       [&] {
         ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
         ASSERT_EQ(chmod(fallback.c_str(), 0755), 0);
       },
       not_private},
      {"a link to a private folder of ours",
       [&] { std::filesystem::create_directory_symlink(ours.path(), fallback); }, "not a folder"},
      {"a file", [&] { std::ofstream{fallback}; }, "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a folder away
    c.make();
    const std::string refused = "no usable runtime folder: {}, and " + fallback.string() +
                                " cannot be used: " + c.why +
                                " (it must be a folder of this user with mode 0700; remove it or "
                                "set XDG_RUNTIME_DIR)";
    auto with = [&](const std::string& why_not_xdg) {
      std::string text = refused;
      text.replace(text.find("{}"), 2, why_not_xdg);
      return text;
    };
    {
      testing::EnvVar unset{"XDG_RUNTIME_DIR", ""};
      for (int start = 0; start < 2; ++start) {
        auto lock = InstanceLock::acquire(kId, {});
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error(), with("XDG_RUNTIME_DIR is not set"));
      }
    }
    {
      const std::string missing = (dir_.path() / "gone").string();
      testing::EnvVar gone{"XDG_RUNTIME_DIR", missing};
      auto lock = InstanceLock::acquire(kId, {});
      ASSERT_FALSE(lock.ok());
      EXPECT_EQ(lock.error(), with("XDG_RUNTIME_DIR " + missing +
                                   " cannot be used: No such file or directory (os error 2)"));
    }
    // Nothing new was made beside it, and it was left as it was.
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) entries.push_back(e);
    EXPECT_EQ(entries, std::vector<std::filesystem::path>{fallback});
    std::filesystem::remove(fallback);
  }

  // With the session's folder set, single instance works whatever squats
  // the fallback.
  ASSERT_EQ(mkdir(fallback.c_str(), 0755), 0);
  start_first();
  auto second = InstanceLock::acquire(kId, {});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE((*second)->primary());
  EXPECT_EQ((*second)->socket_path(), dir_.path() / (std::string(kId) + ".sock"));
  ASSERT_TRUE((*second)->notify_primary({{"a"}, "/"}).ok());
  EXPECT_EQ(handovers_.get_future().get().args, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zv::shell
