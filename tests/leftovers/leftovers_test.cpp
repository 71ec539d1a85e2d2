// What a run that is killed leaves goes at the next start, and only that:
// the pages and installer folders of a run that still runs stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/headless/headless.hpp"
#include "shell/plugins/opener.hpp"
#include "src/support/update.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper run, started with `args` and `env` added to ours; the path it
// printed once it made what it leaves.
class HelperRun {
 public:
  HelperRun(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), ZV_LEFTOVERS_RUN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // One line within the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char c;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (::read(out[0], &c, 1) != 1 || c == '\n') break;
      made_ += c;
    }
    ::close(out[0]);
  }
  ~HelperRun() { kill(); }
  const std::string& made() const { return made_; }
  long pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    zv::test::wait_child(pid_, 20s);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string made_;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The start of an application with the opener, as the program starts.
void start_with_opener(const fs::path& pages) {
  zv::shell::headless::HeadlessBackend* backend = nullptr;
  auto builder = zv::shell::headless::make_builder(backend);
  zv::shell::plugins::OpenerOptions options;
  options.page_folder = pages;
  builder.plugin(zv::shell::plugins::opener(options));
  auto app = builder.build(zv::shell::headless::test_config("cloud.example.leftovers"));
  ASSERT_TRUE(app.ok()) << app.error();
  zv::shell::headless::HeadlessRun run(std::move(app).value(), backend);
  backend->wait_running();
  run.handle().exit(0);
  run.wait();
}

TEST(Leftovers, AKilledRunsPagesGoAtTheNextStart) {
  zv::test::TempDir dir;
  const fs::path pages = dir.path() / "zv-open";
  HelperRun killed({"page", pages.string()});
  HelperRun alive({"page", pages.string()});
  ASSERT_EQ(killed.made(), pages.string());
  ASSERT_EQ(alive.made(), pages.string());
  const std::string killed_page = "open-" + std::to_string(killed.pid()) + "-0.html";
  const std::string alive_page = "open-" + std::to_string(alive.pid()) + "-0.html";
  std::vector<std::string> both = {killed_page, alive_page};
  std::sort(both.begin(), both.end());
  ASSERT_EQ(names_in(pages), both);
  killed.kill();
  // Not ours to take: another name, and a link of the pattern (it goes
  // itself, its target stays).
  std::ofstream(dir.path() / "target") << "kept";
  fs::create_symlink(dir.path() / "target", pages / "open-999999999-0.html");
  std::ofstream(pages / "notes.txt") << "not ours";
  start_with_opener(pages);
  std::vector<std::string> want = {alive_page, "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(pages), want);
  EXPECT_TRUE(fs::exists(dir.path() / "target"));
}

TEST(Leftovers, AKilledDownloadsFolderGoesAtTheNextStart) {
  zv::test::TempDir dir;
  const std::string tmp = "TMPDIR=" + dir.path().string();
  HelperRun killed({"installer", "0.14.0-rc.1"}, {tmp});
  HelperRun alive({"installer", "0.14.0"}, {tmp});
  ASSERT_FALSE(killed.made().empty());
  ASSERT_FALSE(alive.made().empty());
  EXPECT_EQ(names_in(killed.made()),
            std::vector<std::string>{".setup.exe." + std::to_string(killed.pid()) + "-0"});
  killed.kill();
  ASSERT_TRUE(fs::exists(killed.made()));  // the kill itself takes nothing
  // A link of the pattern goes itself (never what it points to); a folder
  // of another naming stays.
  std::ofstream(dir.path() / "target") << "kept";
  fs::create_directory_symlink(dir.path(), dir.path() / "zarn-update-1.0.0-999999999-abcdef");
  fs::create_directory(dir.path() / "zarn-update-mine");
  EXPECT_EQ(vorlix::support::sweep_installer_folders(dir.path()), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "zarn-update-1.0.0-999999999-abcdef")));
  EXPECT_FALSE(fs::exists(killed.made()));
  EXPECT_TRUE(fs::exists(alive.made()));
  EXPECT_TRUE(fs::exists(dir.path() / "zarn-update-mine"));
  EXPECT_TRUE(fs::exists(dir.path() / "target"));
}

}  // namespace
