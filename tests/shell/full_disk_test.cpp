// A full disk loses nothing in silence: the log counts the lines it could
// not write and says so once it can write again, and a window position that
// could not be saved is logged. The disk is a small tmpfs of the test's own,
// in a mount namespace of its own (root only; elsewhere the tests skip).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fixture.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/window_state.hpp"

namespace zv::shell {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessRun;
using plugins::LogTarget;

// A tmpfs of 64 KiB at `dir()`, and a file that fills it to the last byte.
class SmallDisk {
 public:
  SmallDisk() {
    std::filesystem::create_directories(path_);
    // Private to this process: nothing outside sees the mount, and it goes
    // with the process whatever happens to the test.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& dir() const { return path_; }

  // Writes until the disk refuses (ENOSPC); true when it did.
  bool fill() {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    int error = 0;
    for (int i = 0; i < 1024 && error == 0; ++i)
      if (::write(fd, block.data(), block.size()) < 0) error = errno;
    // The last partial page too.
    while (error == 0)
      if (::write(fd, "f", 1) < 0) error = errno;
    ::close(fd);
    return error == ENOSPC;
  }
  void free() { std::filesystem::remove(path_ / "filler"); }

 private:
  testing::TempDir root_;
  std::filesystem::path path_ = root_.path() / "disk";
  bool mounted_ = false;
  std::string why_not_;
};

TEST(FullDisk, TheLogSaysHowManyLinesItLostAndWhy) {
  SmallDisk disk;
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  plugins::LogOptions options;
  // The test's own records only, so that the count is the test's.
  auto target = LogTarget::to_file([](const zv::log::Record& r) { return r.target == "zv_test"; });
  target.folder = disk.dir() / "logs";
  target.file_name = "app.log";
  options.targets = {target};
  builder.plugin(plugins::log(options));
  auto app = builder.build(testing::config_with_table("cloud.example.fulldisk"));
  ASSERT_TRUE(app.ok()) << app.error();
  HeadlessRun run(std::move(app).value(), backend);
  backend->wait_running();

  // Full before the first line: a file with a page of its own would take
  // short lines into that page's rest.
  ASSERT_TRUE(disk.fill());
  for (int i = 0; i < 5; ++i) zv::log::info("zv_test", "[test] lost {}", i);
  disk.free();
  zv::log::info("zv_test", "[test] after");
  run.handle().exit(0);
  EXPECT_EQ(run.wait(), 0);
  zv::log::set_sinks({});

  const std::string text = testing::read_file(disk.dir() / "logs" / "app.log");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto lf = text.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "the file ends inside a line";
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(
      lines[0].ends_with("[zv_shell::log][WARN] [log] 5 log lines could not be written: "
                         "No space left on device (os error 28)"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[zv_test][INFO] [test] after")) << lines[1];
}

TEST(FullDisk, AWindowPositionThatCannotBeSavedIsLogged) {
  SmallDisk disk;
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  testing::EnvVar config_home("XDG_CONFIG_HOME", (disk.dir() / "config").string());
  zv::log::Capture log;
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.plugin(plugins::window_state());
  auto app = builder.build(headless::test_config("cloud.example.fulldisk"));
  ASSERT_TRUE(app.ok()) << app.error();
  HeadlessRun run(std::move(app).value(), backend);
  backend->wait_running();
  backend->move_window("main", {12, 34});
  ASSERT_TRUE(disk.fill());
  run.handle().exit(0);
  EXPECT_EQ(run.wait(), 0);

  const auto folder = disk.dir() / "config" / "cloud.example.fulldisk";
  const std::string file = (folder / ".window-state.json").string();
  EXPECT_EQ(log.messages(zv::log::Level::Warn),
            std::vector<std::string>{"[window] the window position was not saved: cannot write " +
                                     file + ": No space left on device (os error 28)"});
  // Neither the file nor a temporary one is left half written.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::shell
