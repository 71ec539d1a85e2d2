#include "src/support/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "platform/process.hpp"
#include "shell/plugins/log.hpp"
#include "src/auth/dpop.hpp"
#include "src/support/event_log.hpp"
#include "tests/common/core_peer.hpp"
#include "tests/support/diag/diag_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vorlix::testing::CorePeer;
using vorlix::testing::ScopedEnv;
using vorlix::testing::slurp;
using vorlix::testing::spit;
namespace support = vorlix::support;

struct SevenZip {
  int code = -1;
  std::string out;
};

SevenZip seven_zip(std::vector<std::string> args) {
  auto out = zv::platform::run_process(
      {.program = "/usr/bin/7z", .args = std::move(args), .time_limit = 60s});
  if (!out) return {-1, out.error()};
  return {out->exit_code.value_or(-1), out->stdout_bytes + out->stderr_bytes};
}

// `7z l -slt`: the value of `key` for each entry, in archive order.
std::vector<std::string> listed(const std::string& listing, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(listing.substr(listing.find("----------")));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " = ", 0) == 0) values.push_back(line.substr(key.size() + 3));
  }
  return values;
}

std::string entry(const std::string& zip, const std::string& password, const std::string& name) {
  auto out = zv::platform::run_process({.program = "/usr/bin/7z",
                                        .args = {"x", "-so", "-p" + password, zip, name},
                                        .time_limit = 60s});
  return out && out->exit_code == 0 ? out->stdout_bytes : "(extraction failed)";
}

const std::vector<std::string> kAllEntries = {
    "app_info.json", "client_info.json", "vpn_diag.json",          "health_checks.json",
    "logs/app.log",  "logs/install.log", "logs/service_events.log"};

class ArchiveTest : public vorlix::testing::DiagTest {
 protected:
  ArchiveTest() {
    settings.systemctl = script("systemctl", "printf 'LoadState=not-found\\n'");
    spit(dir / "records.json",
         R"({"__REALTIME_TIMESTAMP":"1778759102000000","PRIORITY":"3","MESSAGE":"tunnel down"})"
         "\n");
    settings.journalctl = script("journalctl", "cat '" + (dir / "records.json").string() + "'");
    apply();
  }

  std::vector<std::filesystem::path> desktop_files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home / "Desktop", ec))
      out.push_back(e.path());
    return out;
  }

  std::filesystem::path home = dir / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_env{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv tz{"TZ", "Europe/Berlin"};
  std::filesystem::path app_log = dir / "data" / "test.zv.core" / "logs" / "Test.log";
};

TEST_F(ArchiveTest, OpensWithItsPasswordAndHoldsTheSevenEntries) {
  spit(app_log, std::string("app log \x01\xff bytes\n", 17));
  spit(settings.install_log, "installer said hello\r\n");
  CorePeer core(core_options());
  const nlohmann::json rows = nlohmann::json::array({{{"label", "CCD API"},
                                                      {"url", "https://vpn.zarn.example/health"},
                                                      {"ok", true},
                                                      {"statusCode", 200},
                                                      {"latencyMs", 12},
                                                      {"error", nullptr}}});
  const auto reply = core.backend->call("create_diagnostics_bundle", {{"healthResults", rows}});
  ASSERT_TRUE(reply.ok) << reply.data;
  const auto result = nlohmann::ordered_json::parse(reply.data);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.begin().key(), "path");
  const std::string zip = result["path"], password = result["password"];
  EXPECT_EQ(std::filesystem::path(zip).parent_path(), home / "Desktop");
  EXPECT_EQ(desktop_files(), std::vector<std::filesystem::path>{zip});
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(seven_zip({"t", "-p" + password, zip}).code, 0);
  EXPECT_NE(seven_zip({"t", "-pWrongPassword1234567", zip}).code, 0);

  const auto listing = seven_zip({"l", "-slt", "-p" + password, zip});
  ASSERT_EQ(listing.code, 0) << listing.out;
  EXPECT_EQ(listed(listing.out, "Path"), kAllEntries);
  for (const auto& method : listed(listing.out, "Method")) EXPECT_EQ(method, "AES-256 Deflate");
  for (const auto& when : listed(listing.out, "Modified")) EXPECT_EQ(when, "1980-01-01 00:00:00");

  EXPECT_EQ(
      entry(zip, password, "health_checks.json"),
      "[\n  {\n    \"label\": \"CCD API\",\n    \"url\": \"https://vpn.zarn.example/health\",\n"
      "    \"ok\": true,\n    \"statusCode\": 200,\n    \"latencyMs\": 12,\n"
      "    \"error\": null\n  }\n]");
  EXPECT_EQ(entry(zip, password, "app_info.json"),
            support::to_json(support::collect_app_info(core.run->handle())).dump(2));
  const auto client = nlohmann::ordered_json::parse(entry(zip, password, "client_info.json"));
  EXPECT_EQ(client.size(), 9u);
  EXPECT_FALSE(client.contains("wanIp"));
  EXPECT_EQ(entry(zip, password, "vpn_diag.json"),
            "{\n  \"serviceState\": \"NotInstalled\",\n  \"servicePid\": null,\n"
            "  \"serviceBinaryPath\": null,\n  \"wintunAdapterPresent\": false,\n"
            "  \"wintunAdapterStatus\": null\n}");
  EXPECT_EQ(entry(zip, password, "logs/app.log"), std::string("app log \x01\xff bytes\n", 17));
  EXPECT_EQ(entry(zip, password, "logs/install.log"), "installer said hello\r\n");
  EXPECT_EQ(entry(zip, password, "logs/service_events.log"),
            "2026-05-14 13:45:02 [Error] tunnel down");
}

// The logs are read into one block of their size and the archive streamed to
// the file in steps: every size around those steps comes out byte for byte.
TEST_F(ArchiveTest, LogsOfEverySizeComeOutByteForByte) {
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, (3u << 20) + 7};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto random = zv::crypto::random_bytes(size);  // incompressible
    ASSERT_TRUE(random);
    spit(settings.install_log, *random);
    spit(app_log, std::string(size, 'a'));  // compresses to almost nothing
    CorePeer core(core_options());
    const auto reply = core.backend->call("create_diagnostics_bundle",
                                          {{"healthResults", nlohmann::json::array()}});
    ASSERT_TRUE(reply.ok) << reply.data;
    const auto result = nlohmann::json::parse(reply.data);
    const std::string zip = result["path"], password = result["password"];
    EXPECT_EQ(seven_zip({"t", "-p" + password, zip}).code, 0);
    EXPECT_TRUE(entry(zip, password, "logs/install.log") == *random);
    EXPECT_TRUE(entry(zip, password, "logs/app.log") == std::string(size, 'a'));
    std::filesystem::remove(zip);
  }
}

TEST_F(ArchiveTest, CentralDirectoryBytesAndTheUtcName) {
  ScopedEnv tokyo("TZ", "Asia/Tokyo");
  spit(app_log, "x");
  CorePeer core(core_options());
  support::ArchiveOptions options;
  // 2026-05-14 09:05:07 UTC, 18:05:07 in Tokyo.
  options.now = [] { return std::chrono::system_clock::from_time_t(1778749507); };
  auto bundle = support::write_diagnostics_zip(core.run->handle(), {}, settings, options);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  EXPECT_EQ(bundle->path, (home / "Desktop" / "zarn-diag-20260514-090507.zip").string());

  const std::string bytes = slurp(bundle->path);
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::string extra_aes("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11);
  std::vector<std::string> names;
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    const std::string name = bytes.substr(at + 46, u16(at + 28));
    names.push_back(name);
    EXPECT_EQ(u16(at + 10), 99u) << name;          // method: AES
    EXPECT_EQ(u16(at + 12), 0u) << name;           // time 00:00:00
    EXPECT_EQ(u16(at + 14), 0x0021u) << name;      // date 1980-01-01
    EXPECT_EQ(u32(at + 38), 0x81A40000u) << name;  // regular file, 0644
    EXPECT_EQ(u16(at + 32), 0u) << name;           // no entry comment
    const std::string extra = bytes.substr(at + 46 + u16(at + 28), u16(at + 30));
    EXPECT_EQ(extra, extra_aes) << name;     // AE-2, strength 3, Deflate; no Zip64 field
    EXPECT_NE(u16(at + 8) & 1, 0u) << name;  // encrypted
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app_info.json", "client_info.json", "vpn_diag.json",
                                             "health_checks.json", "logs/app.log",
                                             "logs/service_events.log"}));
  const auto end = bytes.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(u16(end + 10), 6u);  // entries
  EXPECT_EQ(u16(end + 20), 0u);  // no archive comment
  EXPECT_EQ(end + 22, bytes.size());
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);  // no Zip64 end record
}

TEST_F(ArchiveTest, MissingPiecesAreLeftOutAndFailuresLeaveNoFile) {
  // No logs at all and no journal: four JSON entries.
  settings.journalctl = (dir / "no-journalctl").string();
  apply();
  CorePeer core(core_options());
  auto reply =
      core.backend->call("create_diagnostics_bundle", {{"healthResults", nlohmann::json::array()}});
  ASSERT_TRUE(reply.ok) << reply.data;
  auto result = nlohmann::json::parse(reply.data);
  auto listing = seven_zip({"l", "-slt", "-p" + result["password"].get<std::string>(),
                            result["path"].get<std::string>()});
  EXPECT_EQ(listed(listing.out, "Path"),
            (std::vector<std::string>{"app_info.json", "client_info.json", "vpn_diag.json",
                                      "health_checks.json"}));
  EXPECT_EQ(entry(result["path"], result["password"], "health_checks.json"), "[]");
  std::filesystem::remove(result["path"].get<std::string>());

  // The app log exists, the installer's does not: six entries.
  settings = cell->get();
  spit(app_log, "x");
  settings.journalctl = script("journalctl-empty", "exit 0");
  apply();
  reply =
      core.backend->call("create_diagnostics_bundle", {{"healthResults", nlohmann::json::array()}});
  ASSERT_TRUE(reply.ok) << reply.data;
  result = nlohmann::json::parse(reply.data);
  listing = seven_zip({"l", "-slt", "-p" + result["password"].get<std::string>(),
                       result["path"].get<std::string>()});
  EXPECT_EQ(listed(listing.out, "Path").size(), 6u);
  EXPECT_EQ(entry(result["path"], result["password"], "logs/service_events.log"),
            std::string(support::kNoEvents));
  std::filesystem::remove(result["path"].get<std::string>());

  // A folder where the app log should be: the call fails, nothing is left.
  std::filesystem::remove(app_log);
  std::filesystem::create_directories(app_log);
  reply =
      core.backend->call("create_diagnostics_bundle", {{"healthResults", nlohmann::json::array()}});
  EXPECT_EQ(reply, (zv::shell::CallReply{
                       false, "read " + app_log.string() + ": Is a directory (os error 21)"}));
  EXPECT_TRUE(desktop_files().empty());

  // No HOME: no desktop, no file.
  std::filesystem::remove_all(home);
  {
    ScopedEnv no_home("HOME", std::nullopt);
    reply = core.backend->call("create_diagnostics_bundle",
                               {{"healthResults", nlohmann::json::array()}});
  }
  EXPECT_EQ(reply, (zv::shell::CallReply{false, "HOME not set"}));
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(ArchiveTest, DesktopFromUserDirs) {
  spit(home / ".config" / "user-dirs.dirs",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(support::desktop_dir(home.string()), home / "Schreibtisch");
  spit(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  EXPECT_EQ(support::desktop_dir(home.string()), std::filesystem::path("/srv/desk"));
  spit(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"relative\"\n");
  EXPECT_EQ(support::desktop_dir(home.string()), home / "Desktop");
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
  spit(dir / "cfg" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n");
  EXPECT_EQ(support::desktop_dir(home.string()), home / "Arbeitsfläche");

  // A missing desktop is made.
  CorePeer core(core_options());
  auto bundle = support::write_diagnostics_zip(core.run->handle(), {}, settings);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  EXPECT_EQ(std::filesystem::path(bundle->path).parent_path(), home / "Arbeitsfläche");
}

TEST_F(ArchiveTest, OverlappingCallsInOneSecondLeaveOneWholeArchive) {
  CorePeer core(core_options());
  std::mutex m;
  std::vector<std::thread::id> order;
  support::ArchiveOptions options;
  options.now = [&] {
    std::lock_guard lock(m);
    order.push_back(std::this_thread::get_id());
    return std::chrono::system_clock::from_time_t(1778749507);
  };
  std::map<std::thread::id, support::DiagnosticsBundle> bundles;
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      auto b = support::write_diagnostics_zip(core.run->handle(), {}, settings, options);
      ASSERT_TRUE(b.ok()) << b.error();
      std::lock_guard lock(m);
      bundles[std::this_thread::get_id()] = *b;
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(order.size(), 2u);
  ASSERT_EQ(bundles.size(), 2u);
  const auto& earlier = bundles[order[0]];
  const auto& later = bundles[order[1]];
  EXPECT_EQ(earlier.path, later.path);
  EXPECT_NE(earlier.password, later.password);
  EXPECT_EQ(desktop_files(), std::vector<std::filesystem::path>{later.path});
  EXPECT_EQ(seven_zip({"t", "-p" + later.password, later.path}).code, 0);
  EXPECT_NE(seven_zip({"t", "-p" + earlier.password, later.path}).code, 0);
}

TEST(ArchivePassword, UnbiasedLettersAndDigits) {
  EXPECT_EQ(support::random_alnum(std::string("\x00\x3d\x3e\xff", 4)), "A9AH");
  EXPECT_EQ(support::random_alnum(std::string("\x19\x1a\x33\x34", 4)), "Zaz0");

  // 255 and 248 would favour "H" and "A": they are drawn again.
  std::vector<unsigned char> script = {255, 248, 0};
  std::size_t next = 0;
  auto scripted = [&](std::size_t n) -> zv::Result<std::string> {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += static_cast<char>(next < script.size() ? script[next] : 61);
      ++next;
    }
    return out;
  };
  auto password = support::make_password(20, scripted);
  ASSERT_TRUE(password.ok());
  EXPECT_EQ(*password, "A" + std::string(19, '9'));

  auto failing = [](std::size_t) -> zv::Result<std::string> { return zv::err("no entropy"); };
  EXPECT_EQ(support::make_password(20, failing).error(), "no entropy");

  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto p = support::make_password(20, zv::crypto::random_bytes);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->size(), 20u);
    EXPECT_EQ(
        p->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos);
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ArchiveTest, NoSecretReachesTheArchive) {
  CorePeer core(core_options());
  // The application log as the program writes it, with every record.
  std::filesystem::create_directories(app_log.parent_path());
  auto log_file = std::make_shared<std::ofstream>(app_log);
  zv::log::set_sinks({[log_file](const zv::log::Record& r) {
                       *log_file << zv::shell::plugins::format_log_line(r) << "\n" << std::flush;
                     }},
                     zv::log::Level::Trace);
  const std::string access = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2VjcmV0LWFjY2Vzcw";
  const std::string refresh = "refresh-7f3a9c1e5b2d4680";
  zv::async::block_on([](std::shared_ptr<vorlix::auth::SharedAuth> auth, std::string a,
                         std::string r) -> zv::async::Task<void> {
    auto locked = co_await auth->lock();
    locked->access_token = a;
    locked->refresh_token = r;
    locked->id_token = "id-token-0d9e8f7a";
    locked->user =
        vorlix::state::UserInfo{"alice-sub", "Alice", "alice@zarn.example", {"vpn-access"}};
  }(core.auth, access, refresh));
  auto headers =
      vorlix::auth::build_auth_headers("POST", "https://vpn.zarn.example/api/ccd?code=x", access);
  ASSERT_TRUE(headers.ok()) << headers.error();
  zv::log::info("zarn_vorlix_lib::test", "[test] signed in, lease held");

  const auto reply =
      core.backend->call("create_diagnostics_bundle", {{"healthResults", nlohmann::json::array()}});
  zv::log::set_sinks({});
  ASSERT_TRUE(reply.ok) << reply.data;
  const auto result = nlohmann::json::parse(reply.data);
  const std::string zip = result["path"], password = result["password"];
  std::string everything;
  for (const auto& name : kAllEntries) everything += entry(zip, password, name);
  EXPECT_NE(everything.find("[test] signed in"), std::string::npos) << "the log made it in";
  for (const std::string& secret : {access, refresh, std::string("id-token-0d9e8f7a"),
                                    headers->dpop, password, std::string("PRIVATE KEY")}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(slurp(zip).find(password), std::string::npos);
}

}  // namespace
