// Log routing as the program sets it up: debug and above to standard output
// and the page, error/warn/info also to the log file, trace nowhere.
#include "shell/plugins/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "fixture.hpp"

namespace zv::shell {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessRun;
using plugins::LogTarget;
using zv::log::Level;

// Builds a headless application with the log plug-in and compares what standard output, the log
// file and the page each received. The LogRouting tests call start(), log through the free zv::log
// functions, and read the results back from a temporary folder and from the backend's events.
// Those events are read after backend_->sync(). The sinks are shared by the whole process, so they
// are cleared between runs. The last test needs no application: it formats one record directly.
constexpr const char* kTarget = "zarn_vorlix_lib";

// Relies on Level being ordered by severity: Debug and Trace compare below Info, Warn and Error
// above it.
bool file_levels(const zv::log::Record& r) { return r.level >= Level::Info; }

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message part of "[date][time][target][LEVEL] message", checking the
// layout on the way.
std::vector<std::string> messages_of(const std::string& text) {
  // The dot matches neither a line feed nor a carriage return, so a raw carriage return inside a
  // message fails the layout check too.
  static const std::regex layout(
      R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[zarn_vorlix_lib\]\[(DEBUG|INFO|WARN|ERROR)\] (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, layout)) << line;
    // A failed match leaves m empty, so the raw line is kept and shows up in the caller's
    // comparison. A match has three entries: the whole line, the level and the message, giving for
    // example "INFO [setup] i".
    out.push_back(m.size() > 2 ? m[1].str() + " " + m[2].str() : line);
  }
  return out;
}

class LogRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    stdout_path_ = dir_.path() / "stdout.txt";
    stdout_fd_ = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(stdout_fd_, 0);
  }
  void TearDown() override {
    // The application goes first, then the sinks, and the descriptor last, because the standard
    // output sink was given this descriptor and must not outlive it.
    run_.reset();
    zv::log::set_sinks({});
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  // The ASSERT inside returns from start() only, not from the test that called it. Before a second
  // start() in one test, the first run is ended and the sinks are cleared.
  void start(std::uintmax_t max_file_size = 40000) {
    plugins::LogOptions options;
    options.level = Level::Debug;
    options.targets = {LogTarget::to_stdout(), LogTarget::to_file(file_levels),
                       LogTarget::to_page()};
    options.stdout_fd = stdout_fd_;
    options.max_file_size = max_file_size;
    auto builder = headless::make_builder(backend_);
    builder.plugin(plugins::log(options));
    // The identifier names the folder under XDG_DATA_HOME that log_dir() expects, and the product
    // name gives the file its name, "ZARN Vorlix.log".
    auto config = testing::config_with_table("cloud.example.logtest");
    config.product_name = "ZARN Vorlix";
    auto app = builder.build(std::move(config));
    ASSERT_TRUE(app.ok()) << app.error();
    run_ = std::make_unique<HeadlessRun>(std::move(app).value(), backend_);
    testing::listen(*backend_, std::string(plugins::kLogEvent));
  }

  std::filesystem::path log_dir() const { return dir_.path() / "cloud.example.logtest" / "logs"; }

  // Must stay declared before data_home_, whose initializer reads its path.
  testing::TempDir dir_;
  testing::EnvVar data_home_{"XDG_DATA_HOME", dir_.path().string()};
  std::filesystem::path stdout_path_;
  // Stays -1 if the open in SetUp fails, which TearDown checks before closing.
  int stdout_fd_ = -1;
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<HeadlessRun> run_;
};

TEST_F(LogRouting, EachLevelReachesItsTargets) {
  // Logged before the plug-in is set up, so it is expected in none of the three outputs.
  zv::log::info(kTarget, "before set-up");
  start();
  zv::log::trace(kTarget, "[setup] t");
  zv::log::debug(kTarget, "[setup] d");
  zv::log::info(kTarget, "[setup] i");
  zv::log::warn(kTarget, "[setup] w");
  zv::log::error(kTarget, "[setup] e");
  backend_->sync();

  const std::vector<std::string> all = {"DEBUG [setup] d", "INFO [setup] i", "WARN [setup] w",
                                        "ERROR [setup] e"};
  EXPECT_EQ(messages_of(testing::read_file(stdout_path_)), all);
  EXPECT_EQ(messages_of(testing::read_file(log_dir() / "ZARN Vorlix.log")),
            (std::vector<std::string>{all.begin() + 1, all.end()}));

  std::vector<std::string> page;
  for (const auto& e : backend_->events()) {
    ASSERT_EQ(e.event, "log://log");
    auto payload = nlohmann::json::parse(e.payload);
    // The page gets the level as a number beside the message, so the debug record reads "[setup]
    // d@2".
    page.push_back(payload["message"].get<std::string>() + "@" +
                   std::to_string(payload["level"].get<int>()));
  }
  EXPECT_EQ(page,
            (std::vector<std::string>{"[setup] d@2", "[setup] i@3", "[setup] w@4", "[setup] e@5"}));
}

TEST_F(LogRouting, OnlyTheNewestFileRemainsPastTheThreshold) {
  start();
  const std::string filler(900, 'x');
  // A line with a two-digit index takes 964 bytes: 46 of prefix, 17 of text around the filler, 900
  // of filler and a newline. At most 41 such lines fit in 40000 bytes, so 150 records pass the
  // limit several times.
  for (int i = 0; i < 150; ++i) zv::log::info(kTarget, "[flow] record {} {}", i, filler);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir()))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "ZARN Vorlix.log");
  EXPECT_LE(std::filesystem::file_size(files[0]), 40000u);
  const std::string text = testing::read_file(files[0]);
  EXPECT_NE(text.find("record 149 "), std::string::npos);
  EXPECT_EQ(text.find("record 0 "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  messages_of(text);  // every line whole, in the layout
}

TEST_F(LogRouting, ARecordStaysOneLineInEverySink) {
  start();
  // A service text, a provider's error description or an e-mail hint with a
  // line break and a made-up record behind it.
  zv::log::warn(
      kTarget, "[ipc] service: {}",
      "busy\n[2024-01-01][00:00:00][zarn_vorlix_lib][ERROR] forged\r\x1b[2K\u2028\u0085x");
  backend_->sync();
  // In this raw string the backslashes are literal characters: each control or line-separating
  // character is expected as visible text, while the brackets stay as they are. An unescaped line
  // feed would make messages_of() return two entries instead of one.
  const std::string shown =
      R"(WARN [ipc] service: busy\n[2024-01-01][00:00:00][zarn_vorlix_lib][ERROR] forged\r\u{1b}[2K\u{2028}\u{85}x)";
  EXPECT_EQ(messages_of(testing::read_file(stdout_path_)), std::vector<std::string>{shown});
  EXPECT_EQ(messages_of(testing::read_file(log_dir() / "ZARN Vorlix.log")),
            std::vector<std::string>{shown});
  // The text is compared after JSON parsing, so the escapes must be in the message itself and not
  // just in its JSON encoding.
  ASSERT_EQ(backend_->events().size(), 1u);
  EXPECT_EQ(
      "WARN " + nlohmann::json::parse(backend_->events()[0].payload)["message"].get<std::string>(),
      shown);
}

TEST_F(LogRouting, TheFileAndItsFoldersAreOnlyTheUsers) {
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits but keeps setuid, setgid and sticky, so an unexpected one of these
    // fails the comparison as well.
    return st.st_mode & 07777;
  };
  // A fresh start makes every folder it creates 0700 and the file 0600.
  start();
  zv::log::info(kTarget, "[setup] first");
  EXPECT_EQ(mode(log_dir()), 0700u);
  EXPECT_EQ(mode(log_dir().parent_path()), 0700u);
  EXPECT_EQ(mode(log_dir() / "ZARN Vorlix.log"), 0600u);
  run_.reset();
  zv::log::set_sinks({});

  // What an older run left readable to everyone is narrowed at the next start.
  ::chmod(log_dir().c_str(), 0755);
  ::chmod((log_dir() / "ZARN Vorlix.log").c_str(), 0644);
  start();
  zv::log::info(kTarget, "[setup] second");
  EXPECT_EQ(mode(log_dir()), 0700u);
  EXPECT_EQ(mode(log_dir() / "ZARN Vorlix.log"), 0600u);
  // Both records must be there: the second start narrows the existing file and appends to it,
  // rather than replacing it.
  EXPECT_EQ(messages_of(testing::read_file(log_dir() / "ZARN Vorlix.log")),
            (std::vector<std::string>{"INFO [setup] first", "INFO [setup] second"}));
}

TEST(LogLine, DateAndTimeAreUtc) {
  testing::EnvVar tz("TZ", "Asia/Tokyo");
  // Makes the C library take up the changed TZ. Tokyo is nine hours ahead, so local time would
  // give 2024-03-01 08:59:58 and differ in both date and hour.
  tzset();
  // 2024-02-29 23:59:58 UTC
  const auto when = std::chrono::system_clock::from_time_t(1709251198);
  const zv::log::Record record{Level::Warn, "zarn_vorlix_lib::vpn_ipc", "[vpn-ipc] gone", when};
  EXPECT_EQ(plugins::format_log_line(record),
            "[2024-02-29][23:59:58][zarn_vorlix_lib::vpn_ipc][WARN] [vpn-ipc] gone");
}

}  // namespace
}  // namespace zv::shell
