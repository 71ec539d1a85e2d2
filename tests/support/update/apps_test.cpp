// Remote-desktop launches and web applications: the checks in their order,
// the connection file, and what the started programs were handed. The
// remote-desktop client and the URL opener are recording scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "src/support/rdp.hpp"
#include "src/support/web_apps.hpp"
#include "tests/common/minisign_tool.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/update_peer.hpp"
#include "tests/common/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorlix::testing::UpdatePeer;
using zv::async::block_on;
using zv::test::read_file;

// A program that writes its argv (one per line, argv[0] first) and, when its
// first argument is a file, that file's bytes, then exits.
fs::path recording_script(const fs::path& dir) {
  const fs::path script = dir / "record";
  // The script writes each result under a temporary name and renames it, so a reader that polls
  // for the final name cannot see a half-written file. The copied file is renamed before the
  // argument list, so once "argv" exists the copy, if there was one, is complete. Results land
  // next to the script because it takes its folder from $0, which is why two programs need two
  // folders.
  std::ofstream(script) << "#!/bin/sh\n"
                           "out=\"$(dirname \"$0\")\"\n"
                           "if [ -f \"$1\" ]; then cat \"$1\" > \"$out/file.tmp\"; "
                           "mv \"$out/file.tmp\" \"$out/file\"; fi\n"
                           "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                           "done; } > \"$out/argv.tmp\"\n"
                           "mv \"$out/argv.tmp\" \"$out/argv\"\n";
  // The owner's execute bit is what lets the program be started directly. The stream above is a
  // temporary and closes at its semicolon, so the script is no longer open for writing when it is
  // run.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Waits for a file to appear; its bytes, or nothing.
std::optional<std::string> await_file(const fs::path& path) {
  // Existence is enough to read the whole content, because the recording script renames finished
  // files into place.
  if (!zv::test::eventually([&] { return fs::exists(path); })) return std::nullopt;
  return read_file(path);
}

// True once the path is gone, false if it is still there when the polling gives up.
bool await_gone(const fs::path& path) {
  return zv::test::eventually([&] { return !fs::exists(path); });
}

// Each test gets its own folder tree, a peer and launch options that point at the recording
// scripts. Tests set the sign-in and tunnel state directly, act through launch() or the peer's
// backend, then read what the scripts recorded.
class Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "client");
    fs::create_directories(dir_ / "opener");
    fs::create_directories(dir_ / "runtime");
    options_.program = recording_script(dir_ / "client").string();
    options_.runtime_root = dir_ / "runtime";
    peer_ = std::make_unique<UpdatePeer>(vorlix::testing::UpdatePeerOptions{
        .opener_program = recording_script(dir_ / "opener").string()});
    // This is a copy, so a test can change or drop the remote-desktop section without touching the
    // peer's own configuration. Hosts in the list below get a connection file; other addresses are
    // passed on the command line.
    brand_ = std::make_shared<vorlix::state::BrandConfig>(*peer_->brand);
    brand_->rdp = vorlix::state::RdpConfig{"anna.k", {"10.20.0.10", "10.20.0.11"}};
  }
  // The peer goes while the temporary folder with its scripts and files still exists.
  void TearDown() override { peer_.reset(); }

  // Replaces the whole user, so entries from an earlier call do not add up. No token is set.
  void sign_in(std::vector<std::string> rdpservers, std::vector<std::string> webapps) {
    vorlix::state::UserInfo user;
    user.sub = "u-1";
    user.email = "anna@example.com";
    user.rdpservers = std::move(rdpservers);
    user.webapps = std::move(webapps);
    set_user(std::move(user));
  }
  // An empty optional means nobody is signed in. The call waits for the sign-in lock, so a test
  // has to make it before taking that lock itself.
  void set_user(std::optional<vorlix::state::UserInfo> user) {
    // The state is passed as coroutine parameters, which are kept in the coroutine's frame,
    // instead of lambda captures, which live in the lambda object.
    block_on([](std::shared_ptr<vorlix::auth::SharedAuth> auth,
                std::optional<vorlix::state::UserInfo> u) -> zv::async::Task<void> {
      auto a = co_await auth->lock();
      a->user = std::move(u);
    }(peer_->auth, std::move(user)));
  }
  // Goes through move_vpn under the tunnel's lock, so like set_user it must come before a test
  // takes that lock.
  void set_vpn(vorlix::vpn::VpnState state) {
    block_on([](std::shared_ptr<vorlix::vpn::SharedVpn> vpn,
                vorlix::vpn::VpnState s) -> zv::async::Task<void> {
      auto v = co_await vpn->lock();
      move_vpn(*v, s, {});
    }(peer_->vpn, state));
  }

  // launch_rdp with the test's client, on the peer's runtime as the page's
  // call runs it (the file's removal is a task of that runtime), with a
  // deadline.
  zv::Result<vorlix::state::OrderedJson> launch(const std::string& target) {
    std::promise<zv::Result<vorlix::state::OrderedJson>> done;
    // The brand pointer, target and options are passed by value, so changing options_ afterwards
    // affects later launches only. The promise is passed by reference and lives on this function's
    // stack.
    zv::async::spawn(
        peer_->runtime.executor(),
        [](UpdatePeer* peer, std::shared_ptr<const vorlix::state::BrandConfig> brand,
           std::string target, vorlix::support::RdpOptions options,
           std::promise<zv::Result<vorlix::state::OrderedJson>>& out) -> zv::async::Task<void> {
          out.set_value(co_await vorlix::support::launch_rdp(
              peer->auth, peer->vpn, std::move(brand), std::move(target), std::move(options)));
        }(peer_.get(), brand_, target, options_, done));
    auto run = done.get_future();
    // A timeout ends the process instead of returning, because the task still holds a reference to
    // the promise in this frame and could write to it after the frame is gone.
    if (run.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "launch_rdp(" << target << ") did not return";
      std::abort();
    }
    return run.get();
  }

  std::vector<std::string> client_argv() {
    auto text = await_file(dir_ / "client" / "argv");
    // A readable placeholder instead of an empty list makes the failed comparison say what
    // happened.
    if (!text) return {"(the client did not start)"};
    std::vector<std::string> out;
    std::size_t at = 0;
    // Each argument ends with a line feed, so "a\nb\n" gives {"a", "b"}, and an empty argument is
    // kept as an empty string.
    for (std::size_t lf; (lf = text->find('\n', at)) != std::string::npos; at = lf + 1)
      out.push_back(text->substr(at, lf - at));
    return out;
  }

  zv::test::TempDir tmp_;
  fs::path dir_;
  vorlix::support::RdpOptions options_;
  std::unique_ptr<UpdatePeer> peer_;
  std::shared_ptr<vorlix::state::BrandConfig> brand_;
};

using R = zv::Result<vorlix::state::OrderedJson>;
// Builds a full result, so one comparison checks both that the launch failed and the exact text.
R error(const char* text) { return zv::err(text); }

TEST_F(Apps, MalformedTargetsStopBeforeAnyLockAndAreLoggedEscaped) {
  zv::log::Capture log;
  // The address is in the claim and the tunnel is up, so the form of the target is the one thing
  // left that can refuse these launches.
  sign_in({"10.0.0.1"}, {});
  set_vpn(vorlix::vpn::VpnState::Connected);
  const std::string cases[] = {"10.0.0.1:3389",
                               "010.0.0.1",
                               "host",
                               "",
                               " 10.0.0.1",
                               "10.0.0.1 ",
                               "10.0.0",
                               "10.0.0.1.5",
                               "10.0.0.256",
                               "1e1.0.0.1",
                               "10.0.0.1\n[vpn] x",
                               "10.0.0.1 /drive:x,/",
                               "/u:x",
                               "1234.0.0.1",
                               "+1.0.0.1",
                               "10..0.1"};
  // Both locks stay taken: a check that waited for one would not return.
  auto auth_lock = peer_->auth->try_lock();
  auto vpn_lock = peer_->vpn->try_lock();
  ASSERT_TRUE(auth_lock && vpn_lock);
  for (const auto& target : cases) EXPECT_EQ(launch(target), error("Invalid RDP target")) << target;
  // The case with a real line feed must appear in the log as a backslash and an "n". Otherwise the
  // target could start a log line of its own that looks like one from "[vpn]". The launch is
  // logged even though the target is refused.
  EXPECT_TRUE(log.contains("[rdp] Launching RDP to 10.0.0.1\\n[vpn] x"));
  for (const auto& line : log.lines())
    EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
  // The launches have already returned their errors, so the absence of the record can be checked
  // without waiting.
  EXPECT_FALSE(fs::exists(dir_ / "client" / "argv"));
}

TEST_F(Apps, ClaimAndTunnelDecideInThatOrder) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> rdpservers;  // none: nobody signed in
    vorlix::vpn::VpnState state;
    const char* error;
  };
  using S = vorlix::vpn::VpnState;
  const Case cases[] = {
      {"connecting", std::vector<std::string>{"10.0.0.1"}, S::Connecting, "VPN not connected"},
      {"finalizing", std::vector<std::string>{"10.0.0.1"}, S::Finalizing, "VPN not connected"},
      {"not in the claim", std::vector<std::string>{"10.0.0.2", "10.0.0.10"}, S::Connected,
       "RDP target not authorized"},
      {"not in the claim and disconnected", std::vector<std::string>{}, S::Disconnected,
       "RDP target not authorized"},
      {"nobody signed in", std::nullopt, S::Connected, "RDP target not authorized"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row keeps a warning from an earlier row from counting for this one.
    zv::log::Capture log;
    if (c.rdpservers)
      sign_in(*c.rdpservers, {});
    else
      set_user(std::nullopt);
    set_vpn(c.state);
    EXPECT_EQ(launch("10.0.0.1"), error(c.error)) << c.name;
    const bool warned = log.contains("[rdp] Target 10.0.0.1 not in user's rdpservers claim");
    // The warning must appear for a refusal by the claim and stay away for a refusal by the
    // tunnel. The string_view makes this a comparison of text, not of pointers.
    EXPECT_EQ(warned, std::string_view(c.error) == "RDP target not authorized") << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "client" / "argv"));
}

TEST_F(Apps, AListedHostGetsItsConnectionFileWhichGoesAfterTheDelay) {
  zv::log::Capture log;
  sign_in({"10.20.0.10"}, {});
  set_vpn(vorlix::vpn::VpnState::Connected);
  options_.file_lifetime = 1h;  // the client reads it at its own pace
  ASSERT_TRUE(launch("10.20.0.10").ok());
  const fs::path folder = dir_ / "runtime" / "zarn-rdp";
  // The dots of the address become dashes and the process id follows, so two launches to the same
  // host from this process use the same path.
  const fs::path file = folder / ("zez-10-20-0-10-" + std::to_string(::getpid()) + ".rdp");
  EXPECT_EQ(client_argv(), (std::vector<std::string>{options_.program, file.string()}));
  // client_argv() has already waited for the argument list, which the script writes last, so the
  // copy is in place by now. The expected text includes the CRLF line endings.
  EXPECT_EQ(await_file(dir_ / "client" / "file"),
            "full address:s:10.20.0.10\r\nusername:s:anna.k\r\n"
            "prompt for credentials on client:i:1\r\n");
  // lstat looks at the entry itself, so a link to a private folder would show the link's own mode
  // and fail the check.
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(log.contains("[rdp] ZEZ host detected, launching xfreerdp with pre-filled username"));
  EXPECT_TRUE(fs::exists(file));

  // A second launch replaces the file; its deletion comes after the delay.
  fs::remove(dir_ / "client" / "argv");
  // The first launch keeps its one-hour delay, since it took its own copy of the options; the
  // removal awaited below comes from this second launch. The record was deleted just before so
  // that client_argv() waits for the new run instead of reading the old one.
  options_.file_lifetime = 200ms;
  ASSERT_TRUE(launch("10.20.0.10").ok());
  EXPECT_EQ(client_argv(), (std::vector<std::string>{options_.program, file.string()}));
  EXPECT_TRUE(await_gone(file)) << "the connection file stayed";
}

TEST_F(Apps, WithoutARuntimeFolderConnectionFilesGoToAFolderNobodyCouldNameFirst) {
  // No runtime folder: the shared temporary folder, where another user has
  // already made "zarn-rdp" (a link to a folder of theirs) and the old name
  // with a suffix of their guess.
  const fs::path shared = dir_ / "shared";
  fs::create_directories(dir_ / "planted");
  fs::create_directories(shared);
  fs::create_directory_symlink(dir_ / "planted", shared / "zarn-rdp");
  fs::create_directory_symlink(dir_ / "planted", shared / "zarn-rdp-000000");
  // Sets a variable, or unsets it for a null value, and puts the old state back at the end of the
  // scope. The destructor also runs when an ASSERT leaves the test early, which matters because
  // the environment belongs to the whole process.
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const char* value) : name(std::move(n)) {
      if (const char* o = ::getenv(name.c_str())) old = o;
      value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
    }
    ~Env() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
  } runtime{"XDG_RUNTIME_DIR", nullptr}, tmp{"TMPDIR", shared.c_str()};
  // With no configured folder the launch has to choose one from the environment prepared above.
  options_.runtime_root.clear();
  options_.file_lifetime = 1h;
  sign_in({"10.20.0.10"}, {});
  set_vpn(vorlix::vpn::VpnState::Connected);

  ASSERT_TRUE(launch("10.20.0.10").ok());
  const auto argv = client_argv();
  // Stops here if the client did not start, since the placeholder list has one element and argv[1]
  // would be out of range.
  ASSERT_EQ(argv.size(), 2u);
  const fs::path file = argv[1];
  const fs::path folder = file.parent_path();
  EXPECT_EQ(folder.parent_path(), shared);
  // The planted "zarn-rdp-000000" also fits this pattern. What rules it out is the lstat below,
  // which would report a link and not a directory, and the check that the planted folder stayed
  // empty.
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("zarn-rdp-[A-Za-z0-9]{6}")))
      << folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(dir_ / "planted"));

  // The run keeps its folder for the next file.
  fs::remove(dir_ / "client" / "argv");
  ASSERT_TRUE(launch("10.20.0.10").ok());
  // Equal arguments mean the same path, and so the same random suffix as in the first launch.
  EXPECT_EQ(client_argv(), argv);
}

TEST_F(Apps, OtherHostsGetTheAddressAndNoFile) {
  sign_in({"10.0.0.1"}, {});
  set_vpn(vorlix::vpn::VpnState::Connected);
  // The address is first outside the configured host list, then there is no remote-desktop section
  // at all. Both must give the plain form of the command.
  for (bool with_rdp_section : {true, false}) {
    if (!with_rdp_section) brand_->rdp.reset();
    // In the first round there is nothing to delete, and fs::remove then just returns false.
    fs::remove(dir_ / "client" / "argv");
    ASSERT_TRUE(launch("10.0.0.1").ok());
    EXPECT_EQ(client_argv(), (std::vector<std::string>{options_.program, "/v:10.0.0.1"}));
    EXPECT_FALSE(fs::exists(dir_ / "runtime" / "zarn-rdp")) << with_rdp_section;
  }
}

TEST_F(Apps, ClientAndFolderFailuresAreReported) {
  sign_in({"10.0.0.1", "10.20.0.10"}, {});
  set_vpn(vorlix::vpn::VpnState::Connected);
  // Both hosts are authorized and the tunnel is up, so the launches get as far as starting the
  // program. One address takes the plain form and the other the connection file, and both must
  // report the same error.
  options_.program = (dir_ / "absent").string();
  // Both launches name the client that is missing.
  const std::string missing =
      "RDP launch failed: " + options_.program + ": No such file or directory (os error 2)";
  EXPECT_EQ(launch("10.0.0.1"), error(missing.c_str()));
  EXPECT_EQ(launch("10.20.0.10"), error(missing.c_str()));

  // A folder another user could have planted files in is not used.
  const fs::path folder = dir_ / "runtime" / "zarn-rdp";
  // The launch with a connection file may have left a real folder here, which would block making
  // the link.
  fs::remove_all(folder);
  fs::create_directories(dir_ / "planted");
  fs::create_directory_symlink(dir_ / "planted", folder);
  // The client is still missing at this point, yet the folder's error is the one returned, so the
  // folder is checked before the program is started.
  EXPECT_EQ(launch("10.20.0.10"), zv::err("RDP temp dir create failed " + folder.string() +
                                          ": exists and is not a private folder of this user"));
  EXPECT_TRUE(fs::is_empty(dir_ / "planted"));
}

TEST(RdpPieces, FileNameAndTargetForm) {
  EXPECT_EQ(vorlix::support::rdp_file_name("10.20.0.10", 4242), "zez-10-20-0-10-4242.rdp");
  // Covers both ends of the range for a part, 0 and 255. The refused forms are in the
  // malformed-target test.
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.100.9"})
    EXPECT_TRUE(vorlix::support::is_dotted_quad(ok)) << ok;
}

// ---- web applications ----

TEST_F(Apps, WebAddressesMatchAnEntryInAllFiveParts) {
  // The first entry cannot be parsed and must not keep the later ones from matching. The "http"
  // entry opens nothing: its own scheme is refused, and an "https" address to the same host
  // differs from it in scheme.
  sign_in({}, {"::not a url", "https://portal.example.com/app", "https://root.example.com/",
               "http://plain.example.com/", "https://later.example.com/x?q=1",
               "https://empty.example.com/e?"});
  struct Case {
    const char* url;
    const char* error;   // nullptr: opened
    const char* opened;  // what the opener got
  };
  // Scheme, host, port, path and query must be equal after parsing. So upper case in the host, an
  // explicit ":443" and a missing root path still match, while "/App", "/app/" and port 8443 do
  // not. An empty query differs from none, as "/app?" and "/e" show. The fragment and the user
  // part are not compared, but they do reach the opener, which gets the normalized address.
  const Case cases[] = {
      {"https://portal.example.com/app", nullptr, "https://portal.example.com/app"},
      {"HTTPS://PORTAL.Example.COM/app", nullptr, "https://portal.example.com/app"},
      {"https://portal.example.com:443/app", nullptr, "https://portal.example.com/app"},
      {"https://portal.example.com/app#top", nullptr, "https://portal.example.com/app#top"},
      {"https://anna:pw@portal.example.com/app", nullptr, "https://anna:pw@portal.example.com/app"},
      {"https://root.example.com", nullptr, "https://root.example.com/"},
      {"https://later.example.com/x?q=1", nullptr, "https://later.example.com/x?q=1"},
      {"https://empty.example.com/e?", nullptr, "https://empty.example.com/e?"},
      {"https://portal.example.com/App", "Host not allowed", nullptr},
      {"https://portal.example.com/app/", "Host not allowed", nullptr},
      {"https://portal.example.com/app?", "Host not allowed", nullptr},
      {"https://portal.example.com:8443/app", "Host not allowed", nullptr},
      {"https://later.example.com/x", "Host not allowed", nullptr},
      {"https://empty.example.com/e", "Host not allowed", nullptr},
      {"https://plain.example.com/", "Host not allowed", nullptr},
      {"http://portal.example.com/app", "Scheme not allowed", nullptr},
      {"mailto:anna@example.com", "Scheme not allowed", nullptr},
      {"portal.example.com/app", "Invalid URL", nullptr},
      {"", "Invalid URL", nullptr},
  };
  for (const Case& c : cases) {
    // Removes the previous row's record, so the wait below can only be satisfied by this row's
    // opener.
    fs::remove(dir_ / "opener" / "argv");
    const auto reply = peer_->backend->call("open_external", {{"url", c.url}});
    if (c.error) {
      EXPECT_EQ(reply, (zv::shell::CallReply{false, c.error})) << c.url;
      continue;
    }
    EXPECT_EQ(reply, (zv::shell::CallReply{true, "null"})) << c.url;
    auto argv = await_file(dir_ / "opener" / "argv");
    ASSERT_TRUE(argv) << c.url;
    // The record holds the program and one argument, so the address was passed whole and nothing
    // was added.
    EXPECT_EQ(*argv, (dir_ / "opener" / "record").string() + "\n" + c.opened + "\n") << c.url;
  }
}

TEST_F(Apps, WebAddressesWithoutAUserOrAWorkingOpener) {
  // Without a user there is no list to match, and the page gets the same error as for an unlisted
  // address.
  set_user(std::nullopt);
  EXPECT_EQ(peer_->backend->call("open_external", {{"url", "https://portal.example.com/app"}}),
            (zv::shell::CallReply{false, "Host not allowed"}));
  {
    // The scheme is checked before the claim is read.
    auto held = peer_->auth->try_lock();
    ASSERT_TRUE(held);
    // The call runs on another thread so that this one can keep the lock and limit the wait. On a
    // timeout the process is ended, because the destructor of a future from std::async would
    // itself block on the stuck call.
    auto run = std::async(std::launch::async, [&] {
      return block_on(vorlix::support::open_external(peer_->app(), peer_->auth,
                                                     "http://portal.example.com/app"));
    });
    if (run.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "open_external waited for the sign-in state";
      std::abort();
    }
    EXPECT_EQ(run.get(), error("Scheme not allowed"));
  }
  // The address is in this peer's claim, so both checks pass and starting the missing program is
  // what fails.
  UpdatePeer broken({.opener_program = (dir_ / "absent").string()});
  block_on([](std::shared_ptr<vorlix::auth::SharedAuth> auth) -> zv::async::Task<void> {
    auto a = co_await auth->lock();
    a->user = vorlix::state::UserInfo{.webapps = {"https://portal.example.com/app"}};
  }(broken.auth));
  EXPECT_EQ(
      broken.backend->call("open_external", {{"url", "https://portal.example.com/app"}}),
      (zv::shell::CallReply{false, "Failed to open URL: No such file or directory (os error 2)"}));
}

TEST_F(Apps, ThePageReachesTheLaunch) {
  // The form check comes before any state is read, so this needs no sign-in or tunnel to show that
  // the page's call and its "target" argument reach the launch.
  EXPECT_EQ(peer_->backend->call("launch_rdp", {{"target", "10.0.0.1:3389"}}),
            (zv::shell::CallReply{false, "Invalid RDP target"}));
}

}  // namespace
