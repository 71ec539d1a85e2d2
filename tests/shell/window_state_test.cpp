// The main window's position survives a restart through ".window-state.json".
#include "shell/plugins/window_state.hpp"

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

Started start() {
  Started s;
  auto builder = headless::make_builder(s.backend);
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

TEST(WindowStateFile, WriteThenReadGivesTheSamePositions) {
  testing::TempDir dir;
  const auto path = dir.path() / "sub" / ".window-state.json";
  const plugins::WindowPositions positions = {{"main", {10, 20}}, {"other", {-5, 0}}};
  ASSERT_TRUE(plugins::write_window_state(path, positions).ok());
  EXPECT_EQ(plugins::read_window_state(path), positions);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

}  // namespace
}  // namespace zv::shell
