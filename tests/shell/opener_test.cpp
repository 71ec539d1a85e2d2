// The opener starts the desktop's handler for admitted addresses only, as a
// real child process with the address as its one argument.
#include "shell/plugins/opener.hpp"

#include "fixture.hpp"
#include "tests/common/wait.hpp"

namespace zv::shell {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessRun;

// A stand-in for xdg-open that appends its argument count and arguments to a
// log in one write, so the test reads exactly what each started process
// received, in the order they ran.
class FakeOpener {
 public:
  FakeOpener() {
    log_ = dir_.path() / "opened";
    program_ = dir_.path() / "fake-open";
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << log_.string()
                            << "'\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  std::string program() const { return program_.string(); }
  // What the next started opener wrote; empty (and a test failure) when none
  // writes in time.
  std::string next() {
    std::string all;
    if (!zv::test::wait_until(
            [&] {
              all = testing::read_file(log_);
              return all.size() > seen_;
            },
            "a started opener to write"))
      return {};
    std::string out = all.substr(seen_);
    seen_ = all.size();
    return out;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path log_, program_;
  std::size_t seen_ = 0;
};

TEST(Opener, OpensOnlyAddressesInsideTheScope) {
  FakeOpener fake;
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.plugin(plugins::opener({fake.program()}));
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  HeadlessRun run(std::move(app).value(), backend);

  struct Case {
    nlohmann::json args;
    std::string refusal;  // empty: opened
  } cases[] = {
      {{{"url", "http://id.example.com/"}}, "Not allowed to open url http://id.example.com/"},
      {{{"url", "https://id.example.com.evil.net/"}},
       "Not allowed to open url https://id.example.com.evil.net/"},
      {{{"url", "https://id.example.com:8443/"}},
       "Not allowed to open url https://id.example.com:8443/"},
      {{{"url", "https://id.example.com@evil.net/"}},
       "Not allowed to open url https://id.example.com@evil.net/"},
      {{{"url", "mailto:someone@example.com"}},
       "Not allowed to open url mailto:someone@example.com"},
      {{{"url", "https://id.example.com/a"}, {"with", "/bin/sh"}},
       "Not allowed to open url https://id.example.com/a with /bin/sh"},
      {{{"url", 3}},
       "invalid args `url` for command `open_url`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(backend->call("plugin:opener|open_url", c.args), (CallReply{false, c.refusal}));
  }
  // The first thing any opener wrote is the admitted address: none of the
  // refused ones started a process.
  const std::string url = "https://id.example.com/realms/x?a=b c#top";
  EXPECT_EQ(backend->call("plugin:opener|open_url", {{"url", url}}), (CallReply{true, "null"}));
  EXPECT_EQ(fake.next(), "1\n" + url + "\n");
}

TEST(Opener, CoreSideOpenRefusesOptionsAndReportsSpawnErrors) {
  FakeOpener fake;
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.plugin(plugins::opener({fake.program()}));
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  const AppHandle handle = app->handle();

  EXPECT_FALSE(plugins::open_with_system(handle, "--help").ok());
  EXPECT_FALSE(plugins::open_with_system(handle, "").ok());
  ASSERT_TRUE(plugins::open_with_system(handle, "/var/log/some folder").ok());
  EXPECT_EQ(fake.next(), "1\n/var/log/some folder\n");

  plugins::Opener missing({"/nonexistent/xdg-open"});
  auto st = missing.open("https://id.example.com/");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

TEST(Opener, AddsItsLinkScriptToThePage) {
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.plugin(plugins::opener());
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok());
  HeadlessRun run(std::move(app).value(), backend);
  backend->wait_running();
  auto scripts = backend->page_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("'plugin:opener|open_url'"), std::string::npos);
}

}  // namespace
}  // namespace zv::shell
