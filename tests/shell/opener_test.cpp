// The opener starts the desktop's handler for admitted addresses only, as a
// real child process with the address as its one argument.
#include "shell/plugins/opener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "tests/common/forwarding_page.hpp"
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
  // An address past the length limit is refused before any matching, even
  // one the pattern would admit.
  const std::string huge = "https://id.example.com/" + std::string(10 << 20, 'a');
  EXPECT_FALSE(backend->call("plugin:opener|open_url", {{"url", huge}}).ok);
  const std::vector<GrantScope> scope = {testing::test_table().scopes.at(1)};
  std::string longest = "https://id.example.com/" + std::string(plugins::kMaxPageUrl - 23, 'a');
  EXPECT_TRUE(plugins::url_allowed(scope, longest));
  EXPECT_FALSE(plugins::url_allowed(scope, longest + "a"));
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

// The probe behind a path of the test's own, so its report lands there.
class Probe {
 public:
  Probe() {
    program_ = dir_.path() / "open";
    std::filesystem::create_symlink(ZV_OPENER_PROBE, program_);
  }
  std::string program() const { return program_.string(); }
  std::filesystem::path pages() const { return dir_.path() / "pages"; }
  // The report's three parts: command line, descriptors, the handed file.
  struct Seen {
    std::vector<std::string> cmdline, fds;
    std::string file;
  };
  Seen next() {
    const std::filesystem::path seen = program_.string() + ".seen";
    if (!zv::test::wait_until([&] { return std::filesystem::exists(seen); },
                              "the opener to report"))
      return {};
    const std::string text = testing::read_file(seen);
    std::filesystem::remove(seen);
    Seen out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && line != "--") out.cmdline.push_back(line);
    while (std::getline(in, line) && line != "--") out.fds.push_back(line);
    out.file = std::string(std::istreambuf_iterator<char>(in), {});
    return out;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path program_;
};

TEST(Opener, ChildrenGetNoDescriptorOfOursAndSecretsGoByPageOnly) {
  // Descriptors this process holds open without close-on-exec, as a live
  // connection may be.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Probe probe;
  plugins::Opener opener({.program = probe.program(),
                          .page_folder = probe.pages(),
                          .page_lifetime = std::chrono::seconds(5)});
  const std::vector<std::string> none_of_ours = {"0", "1", "2"};

  ASSERT_TRUE(opener.open("https://id.example.com/help").ok());
  auto plain = probe.next();
  EXPECT_EQ(plain.cmdline,
            (std::vector<std::string>{probe.program(), "https://id.example.com/help"}));
  EXPECT_EQ(plain.fds, none_of_ours);

  const std::string state = "Zq3vXk9w0dNf2PpL7hQy1sT4uVbC6eRgJmWnA8oYiKx";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string url =
      "https://id.example.com/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A41234"
      "%2Fcallback&state=" +
      state + "&code_challenge=" + challenge + "&x=\"><script>";
  ASSERT_TRUE(opener.open_private(url).ok());
  auto handed = probe.next();
  ASSERT_EQ(handed.cmdline.size(), 2u);
  EXPECT_EQ(handed.cmdline[0], probe.program());
  const std::filesystem::path page = handed.cmdline[1];
  EXPECT_EQ(page.parent_path(), probe.pages());
  for (const auto& word : handed.cmdline)
    for (const std::string& secret : {state, challenge, std::string("41234")})
      EXPECT_EQ(word.find(secret), std::string::npos) << word;
  EXPECT_EQ(handed.fds, none_of_ours);
  // The page: only ours to read, in a folder only we enter, forwarding to
  // the address with its quotes escaped.
  EXPECT_EQ(handed.file, "600\n" + plugins::forwarding_page(url));
  EXPECT_EQ(zv::test::forwarded_address(page.string()), url);
  EXPECT_EQ(handed.file.find("\"><script>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(probe.pages().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Gone once its time has passed.
  EXPECT_TRUE(zv::test::wait_until([&] { return !std::filesystem::exists(page); },
                                   "the page to be removed"));

  // Only web addresses go this way; nothing is started for another.
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "--help"})
    EXPECT_FALSE(opener.open_private(refused).ok()) << refused;
  EXPECT_TRUE(std::filesystem::is_empty(probe.pages()));
  for (int fd : {pipe_fds[0], pipe_fds[1], pair[0], pair[1]}) ::close(fd);
}

// A stand-in for a desktop opener that, as one does, reads the page itself
// (to learn its type), then waits until the test lets it end with `status`.
class WaitingOpener {
 public:
  explicit WaitingOpener(int status = 0) {
    program_ = dir_.path() / "open";
    std::ofstream(program_) << "#!/bin/sh\nhead -c 64 \"$1\" >/dev/null\n: > \"$0.read\"\n"
                            << "n=0\nwhile [ ! -e \"$0.go\" ] && [ $n -lt 3000 ]; do\n"
                            << "  sleep 0.02; n=$((n + 1))\ndone\nexit " << status << "\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  ~WaitingOpener() { go(); }
  std::string program() const { return program_.string(); }
  std::filesystem::path pages() const { return dir_.path() / "pages"; }
  bool has_read() {
    return zv::test::wait_until(
        [&] { return std::filesystem::exists(program_.string() + ".read"); },
        "the opener to read the page");
  }
  void go() { std::ofstream(program_.string() + ".go"); }
  std::vector<std::filesystem::path> pages_left() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(pages(), ec)) out.push_back(e.path());
    return out;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path program_;
};

const std::string kSecretUrl =
    "https://id.example.com/logout?id_token_hint=eyJhbGciOi.eyJzdWIi.c2ln";

// The page goes at the first read after the opener has ended, the
// browser's, long before its time is up; the opener's own read of it does
// not count, since the browser may not have it yet.
TEST(Opener, AHandedOverPageGoesAtTheBrowsersRead) {
  WaitingOpener program;
  plugins::Opener opener({.program = program.program(),
                          .page_folder = program.pages(),
                          .page_lifetime = std::chrono::minutes(10)});
  ASSERT_TRUE(opener.open_private(kSecretUrl).ok());
  ASSERT_TRUE(program.has_read());
  const auto left = program.pages_left();
  ASSERT_EQ(left.size(), 1u);
  const std::filesystem::path page = left[0];
  EXPECT_EQ(testing::read_file(page), plugins::forwarding_page(kSecretUrl));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(page)) << "gone while the opener still ran";

  program.go();
  // As the browser: it reads the page (again, should a read come before the
  // opener's end was seen) until it is gone.
  EXPECT_TRUE(zv::test::wait_until(
      [&] {
        if (!std::filesystem::exists(page)) return true;
        (void)testing::read_file(page);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      },
      "the page to go once the browser read it", std::chrono::seconds(30)));
}

// When the opener fails, or cannot be started, nothing was handed over: the
// page goes at once, read or not.
TEST(Opener, APageNothingWasHandedToGoesAtOnce) {
  WaitingOpener failing(3);
  failing.go();
  plugins::Opener opener({.program = failing.program(),
                          .page_folder = failing.pages(),
                          .page_lifetime = std::chrono::minutes(10)});
  ASSERT_TRUE(opener.open_private(kSecretUrl).ok());
  EXPECT_TRUE(zv::test::wait_until([&] { return failing.pages_left().empty(); },
                                   "the page of a failed opener to go", std::chrono::seconds(30)));

  plugins::Opener missing({.program = (failing.pages() / "no-such-program").string(),
                           .page_folder = failing.pages(),
                           .page_lifetime = std::chrono::minutes(10)});
  EXPECT_FALSE(missing.open_private(kSecretUrl).ok());
  EXPECT_TRUE(failing.pages_left().empty());
}

// However the browser fares, no page outlives the application (its opener):
// the pages go when the loop ends, and with an opener that goes.
TEST(Opener, NoHandOverPageOutlivesTheApplication) {
  WaitingOpener program;
  const plugins::OpenerOptions options{.program = program.program(),
                                       .page_folder = program.pages(),
                                       .page_lifetime = std::chrono::minutes(10)};
  HeadlessBackend* backend = nullptr;
  auto builder = headless::make_builder(backend);
  builder.plugin(plugins::opener(options));
  auto app = builder.build(testing::config_with_table());
  ASSERT_TRUE(app.ok()) << app.error();
  {
    HeadlessRun run(std::move(app).value(), backend);
    backend->wait_running();
    ASSERT_TRUE(plugins::open_private_with_system(run.handle(), kSecretUrl).ok());
    ASSERT_TRUE(plugins::open_private_with_system(run.handle(), kSecretUrl + "&2").ok());
    EXPECT_EQ(program.pages_left().size(), 2u);
    run.handle().exit(0);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(program.pages_left(), std::vector<std::filesystem::path>{});
  }
  {
    plugins::Opener alone(options);
    ASSERT_TRUE(alone.open_private(kSecretUrl).ok());
    EXPECT_EQ(program.pages_left().size(), 1u);
  }
  EXPECT_EQ(program.pages_left(), std::vector<std::filesystem::path>{});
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
