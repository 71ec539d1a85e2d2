// The main window's position survives a restart through ".window-state.json".
#include "shell/plugins/window_state.hpp"

#include <sys/stat.h>

#include "fixture.hpp"

namespace zv::shell {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessRun;

constexpr const char* kId = "test.zv.windowstate";

struct Started {
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<HeadlessRun> run;
};

// `positions`: false plays a display that reports none (Wayland).
Started start(bool positions = true) {
  Started s;
  auto builder = headless::make_builder(s.backend);
  if (!positions) s.backend->report_no_positions();
  builder.plugin(plugins::window_state());
  auto config = headless::test_config(kId);
  config.windows[0].centered = true;
  auto app = builder.build(std::move(config));
  EXPECT_TRUE(app.ok());
  s.run = std::make_unique<HeadlessRun>(std::move(app).value(), s.backend);
  s.backend->wait_running();
  return s;
}

class WindowState : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / kId / ".window-state.json"; }
  testing::TempDir dir_;
  testing::EnvVar config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(WindowState, PositionRoundTripsAcrossRuns) {
  {
    auto first = start();
    auto main = first.backend->window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->config.position);  // first run: centred as configured
    first.backend->move_window("main", {321, -40});
    first.run->handle().exit(0);
    EXPECT_EQ(first.run->wait(), 0);
  }
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(file())),
            nlohmann::json::parse(R"({"main":{"x":321,"y":-40}})"));
  auto second = start();
  auto main = second.backend->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->config.position, (Position{321, -40}));
}

// Where the display cannot say where the window is, nothing is stored for
// it: the last real position stays for the next start that can use it.
TEST_F(WindowState, NoPositionIsStoredWhereTheDisplayReportsNone) {
  {
    auto x11 = start();
    x11.backend->move_window("main", {321, -40});
    x11.run->handle().exit(0);
    EXPECT_EQ(x11.run->wait(), 0);
  }
  for (int run = 0; run < 2; ++run) {
    auto wayland = start(false);
    wayland.backend->move_window("main", {0, 0});
    wayland.run->handle().exit(0);
    EXPECT_EQ(wayland.run->wait(), 0);
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(file())),
              nlohmann::json::parse(R"({"main":{"x":321,"y":-40}})"));
  }
  // A first run without a position stores none at all.
  std::filesystem::remove(file());
  auto wayland = start(false);
  wayland.run->handle().exit(0);
  EXPECT_EQ(wayland.run->wait(), 0);
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(file())), nlohmann::json::object());
}

TEST_F(WindowState, AnUnusableFileIsIgnored) {
  const char* contents[] = {"",
                            "{",
                            "[]",
                            R"({"main":{"x":"1","y":2}})",
                            R"({"main":{"x":1e99,"y":2}})",
                            R"({"main":7})"};
  for (const char* text : contents) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
    auto s = start();
    auto main = s.backend->window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->config.position);
    s.run->handle().exit(0);
    s.run->wait();
  }
}

// What stands at the name and is no small regular file reads as empty,
// at once: a huge file is not read whole, a FIFO does not hold the start.
TEST(WindowStateFile, OnlyASmallRegularFileIsRead) {
  testing::TempDir dir;
  const auto path = dir.path() / ".window-state.json";
  const std::string valid = R"({"main":{"x":1,"y":2}})";
  { std::ofstream(path) << valid << std::string(plugins::kMaxWindowStateSize, ' '); }
  EXPECT_TRUE(plugins::read_window_state(path).empty());
  std::filesystem::resize_file(path, 100u << 20);  // sparse: 100 MB without the disk
  EXPECT_TRUE(plugins::read_window_state(path).empty());
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(plugins::read_window_state(path).empty());
  std::filesystem::remove(path);
  { std::ofstream(path) << valid; }
  EXPECT_EQ(plugins::read_window_state(path), (plugins::WindowPositions{{"main", {1, 2}}}));
}

TEST(WindowStateFile, WriteThenReadGivesTheSamePositions) {
  testing::TempDir dir;
  const auto path = dir.path() / "sub" / ".window-state.json";
  const plugins::WindowPositions positions = {{"main", {10, 20}}, {"other", {-5, 0}}};
  ASSERT_TRUE(plugins::write_window_state(path, positions).ok());
  EXPECT_EQ(plugins::read_window_state(path), positions);
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".window-state.json"});
}

}  // namespace
}  // namespace zv::shell
