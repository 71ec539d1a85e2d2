// One instance per user: a second start hands over its arguments and
// working folder, and the first instance hears of it on its main thread.
#include "shell/plugins/single_instance.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
  void start_first() {
    auto builder = headless::make_builder(backend_);
    builder.plugin(plugins::single_instance(
        [this](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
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
};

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

}  // namespace
}  // namespace zv::shell
