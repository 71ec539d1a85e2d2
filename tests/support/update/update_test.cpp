// The update installation against a real release server (HTTPS with the
// test CA, installers signed by Debian's minisign) and the scripted VPN
// service, which checks the handed installer against its pinned key. Every
// run here ends before the service accepts: the accepted run ends its
// application and has a peer of its own (update_accept_test.cpp).
#include "src/support/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "shell/plugins/updater.hpp"
#include "tests/common/minisign_tool.hpp"
#include "tests/common/release_server.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/update_peer.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vorlix::testing::UpdatePeer;
using zv::fake::Action;
using zv::fake::FakeService;
using zv::test::base64;
using zv::test::read_file;
using zv::test::ReleaseServer;
using Body = ReleaseServer::Body;

// Long enough that a loaded machine's TLS handshake never looks like a stall.
constexpr auto kStall = 5s;

// One release server for the whole program (its keys and certificates are
// costly to make); each test has a core, a service and folders of its own.
struct World {
  // A destructor's body runs before the members are destroyed, so a response still held back, say
  // after a test that stopped early, is let go while the server is whole.
  ~World() { server.release(); }

  // Must stay above the server, which is built from it. Members are destroyed in reverse, so the
  // server goes first.
  zv::test::TestPki pki;
  zv::test::MinisignKeys keys;
  // Pinned neither in the peer nor in the service; it signs the installer that has to fail the
  // signature check.
  zv::test::MinisignKeys other_keys;
  ReleaseServer server{pki};
};

// Set between the environment's SetUp and TearDown and null outside them, so static initialisers
// must not use it.
World* world = nullptr;

class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { world = new World(); }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};
// The initialiser registers the environment before main starts the tests. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// Byte i is i * 131 % 251, so i = 2 gives 262 % 251 = 11, and the pattern repeats after 251 bytes.
// A size of 0 gives the empty installer that one case needs.
std::string installer_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 131 % 251);
  return out;
}

// Builds the exact text of a progress record. nlohmann::json sorts its keys, so the order written
// here does not matter: a start record reads
// {"updateProgress":{"bytesDownloaded":0,"bytesTotal":0,"percent":0,"state":"downloading"}}.
std::string record(std::uint64_t got, std::uint64_t total, unsigned percent,
                   const std::string& state) {
  return json{
      {"updateProgress",
       {{"bytesDownloaded", got}, {"bytesTotal", total}, {"percent", percent}, {"state", state}}}}
      .dump();
}

// An error record puts the counters back to 0, even when the whole installer had arrived before
// the failure.
std::string error_record(const std::string& message) {
  return json{{"updateProgress",
               {{"bytesDownloaded", 0},
                {"bytesTotal", 0},
                {"error", message},
                {"percent", 0},
                {"state", "error"}}}}
      .dump();
}

std::string flow_error(const std::string& phase, const std::string& message) {
  // ordered_json keeps the order state, phase, message. Plain json would sort them to message,
  // phase, state, and the text comparison would fail.
  nlohmann::ordered_json e = {{"state", "error"}, {"phase", phase}, {"message", message}};
  return e.dump();
}

// Runs the page's install_update command against a core and a service made for the test. The
// release server is shared, so its request count carries over from earlier tests and has to be
// compared with a value taken beforehand.
class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    // The socket lies beside tmp(), not in it, so the checks that tmp() is empty do not trip over
    // it.
    service_ = std::make_unique<FakeService>((dir_ / "service.sock").string());
    service_->set_update_key(world->keys.public_file());
    // The default is a refusal: a run gets as far as the apply phase and then fails with this
    // text, which keeps the application alive for the checks that follow.
    service_->set_action("apply-update", Action::refuse("kept for the test"));
    peer_ = std::make_unique<UpdatePeer>(vorlix::testing::UpdatePeerOptions{
        .endpoints = {world->server.manifest_url()},
        .pubkey = world->keys.public_base64(),
        .ca_pem = world->pki.ca_pem(),
        .temp_root = tmp(),
        .stall_timeout = kStall,
    });
    peer_->use_service(service_->path());
  }
  void TearDown() override {
    service_.reset();  // the pipe ends before the core's runtime goes
    peer_.reset();
  }

  // For tables whose cases each need an empty temporary folder, a fresh
  // core and service.
  void fresh() {
    // The old core and service must be gone before their folder is removed, and SetUp then makes
    // tmp() again. The captured log and the server's settings live on, so checks inside a table
    // look at the last log line and not at the number of lines.
    TearDown();
    fs::remove_all(tmp());
    SetUp();
  }

  UpdatePeer& peer() { return *peer_; }
  FakeService& service() { return *service_; }
  const fs::path& dir() const { return dir_; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path folder() const { return tmp() / "zarn-update-0.14.0"; }

  // Offers 0.14.0 with `bytes`, signed by `keys`.
  void offer(const std::string& bytes, Body body = Body::length, int status = 200,
             const zv::test::MinisignKeys* keys = nullptr) {
    // No key given means the pair whose public half the peer and the service have pinned.
    const auto& signer = keys ? *keys : world->keys;
    // Kept so that a test can compare setup.exe.sig with the document itself, while the manifest
    // below carries it as base64.
    signature_ = signer.sign(bytes, false, zv::test::release_comment("0.14.0"));
    world->server.set_manifest(
        zv::test::release_manifest("0.14.0", world->server.installer_url(), base64(signature_)));
    world->server.set_installer(bytes, body, status);
  }

  // Blocks until the run has ended. On failure the reply's data is the bare error text.
  zv::shell::CallReply install() { return peer().backend->call("install_update"); }

  std::vector<std::string> flow_events() { return peer().payloads("flow:update"); }
  std::vector<std::string> records() { return peer().payloads("vorlix:state-change"); }

  zv::log::Capture log;
  std::string signature_;  // the document the last offer carries (as base64)

 private:
  zv::test::TempDir scratch_;
  // Reads scratch_, so it must be declared after it. The folder is also destroyed after the
  // service and the peer, whose files lie in it.
  fs::path dir_ = scratch_.path();
  std::unique_ptr<FakeService> service_;
  // As the last member it would be destroyed before service_; TearDown resets the two in the
  // opposite order for that reason.
  std::unique_ptr<UpdatePeer> peer_;
};

using zv::shell::CallReply;
CallReply fails(std::string text) { return CallReply{false, std::move(text)}; }

// Having nothing to install is a failed reply to the page but no error in the flow: the machine
// goes from checking back to idle, and no progress record is sent.
TEST_F(UpdateRun, CurrentReleaseOffersNothingAndLeavesNoTrace) {
  world->server.set_manifest(zv::test::release_manifest("0.13.0", world->server.installer_url(),
                                                        base64(world->keys.sign("x"))));
  const int requests = world->server.installer_requests();
  EXPECT_EQ(install(), fails("No update available"));
  EXPECT_EQ(flow_events(),
            (std::vector<std::string>{R"({"state":"checking"})", R"({"state":"idle"})"}));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(fs::is_empty(tmp()));
  std::vector<std::string> updater_lines;
  // Comparing the full list of updater lines, not just looking for one, also shows that no warning
  // was logged.
  for (const auto& line : log.lines())
    if (line.message.find("[updater]") != std::string::npos) updater_lines.push_back(line.message);
  EXPECT_EQ(updater_lines,
            std::vector<std::string>{"[updater] install_update (service-delegated) requested"});
  EXPECT_EQ(world->server.installer_requests(), requests);
}

TEST_F(UpdateRun, KnownSizeReportsEachNewPercentThenHandsTheVerifiedFileOver) {
  const std::string bytes = installer_bytes(1 << 20);
  offer(bytes);
  // The service answers with ok set to false and gives no error text, so the run has to supply a
  // message of its own.
  service().set_action("apply-update", Action::ok({{"ok", false}}));
  const auto before = service().lines_of("apply-update").size();
  EXPECT_EQ(install(), fails("service apply-update returned !ok without error"));

  const auto n = bytes.size();
  const auto recs = records();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs.front(), record(0, 0, 0, "downloading"));
  unsigned last_percent = 0;
  std::uint64_t last_bytes = 0;
  std::vector<unsigned> percents;
  // Skips the first record and the last two (installing and error). With the least size of 4 that
  // leaves i = 1, and writing i + 2 avoids an unsigned subtraction.
  for (std::size_t i = 1; i + 2 < recs.size(); ++i) {
    const json r = json::parse(recs[i])["updateProgress"];
    ASSERT_EQ(r["state"], "downloading") << recs[i];
    // Strictly greater, so a chunk that does not move the rounded percent must not send a record.
    // Starting from 0 also rules out a second 0 % record.
    EXPECT_GT(r["percent"].get<unsigned>(), last_percent) << recs[i];
    EXPECT_GT(r["bytesDownloaded"].get<std::uint64_t>(), last_bytes) << recs[i];
    EXPECT_EQ(r["bytesTotal"], n);
    last_percent = r["percent"];
    last_bytes = r["bytesDownloaded"];
    percents.push_back(last_percent);
  }
  EXPECT_EQ(last_percent, 100u);
  EXPECT_EQ(last_bytes, n);
  EXPECT_EQ(recs[recs.size() - 2], record(n, n, 100, "installing"));
  EXPECT_EQ(recs.back(), error_record("service apply-update returned !ok without error"));

  // The machine took the same steps, percents included.
  std::vector<std::string> expected_flow = {
      R"({"state":"checking"})",
      R"({"state":"available","version":"0.14.0","notes":"Fehlerbehebungen"})",
      R"({"state":"downloading","percent":0,"version":"0.14.0"})"};
  // Chunk sizes depend on the network, so the percents cannot be fixed in advance. Taking them
  // from the records makes the flow events repeat the same steps in the same order.
  for (unsigned p : percents)
    expected_flow.push_back(R"({"state":"downloading","percent":)" + std::to_string(p) +
                            R"(,"version":"0.14.0"})");
  expected_flow.push_back(R"({"state":"ready","version":"0.14.0"})");
  expected_flow.push_back(R"({"state":"applying"})");
  expected_flow.push_back(
      R"({"state":"error","phase":"apply","message":"service apply-update returned !ok without error"})");
  EXPECT_EQ(flow_events(), expected_flow);

  // The verified bytes and the signature document went to a private folder.
  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(folder() / "setup.exe"), bytes);
  EXPECT_EQ(read_file(folder() / "setup.exe.sig"), signature_);

  const auto lines = service().lines_of("apply-update");
  // One more line than before the run: the file is handed over once, and the failed answer leads
  // to no second try.
  ASSERT_EQ(lines.size(), before + 1);
  const json sent = json::parse(lines.back());
  EXPECT_EQ(lines.back(),
            "{\"cmd\":\"apply-update\",\"id\":" + sent["id"].dump() + ",\"installer_path\":" +
                json((folder() / "setup.exe").string()).dump() + ",\"version\":\"0.14.0\"}\n");
  EXPECT_TRUE(log.contains("[updater] target version = 0.14.0"));
  EXPECT_TRUE(log.contains("[updater] download complete, verifying signature…"));
  EXPECT_TRUE(log.contains("[updater] installer written to " + (folder() / "setup.exe").string() +
                           " (1048576 bytes)"));
  EXPECT_TRUE(log.contains(
      "[updater] service rejected apply-update: service apply-update returned !ok without error"));
  EXPECT_FALSE(peer().app().updater_exit_requested());
}

// With no total to divide by, the run sends the 0 % record and then goes straight to installing.
// There the received count serves as both numbers, so the chunked case ends with 1048576 of
// 1048576.
TEST_F(UpdateRun, UnknownOrZeroSizeSendsNoDownloadProgressUntilTheEnd) {
  struct Case {
    const char* name;
    std::size_t size;
    Body body;
  };
  const Case cases[] = {
      {"chunked", 1 << 20, Body::chunked},
      {"Content-Length 0", 0, Body::length},
  };
  for (const Case& c : cases) {
    fresh();
    const std::string bytes = installer_bytes(c.size);
    offer(bytes, c.body);
    EXPECT_EQ(install(), fails("kept for the test")) << c.name;
    EXPECT_EQ(records(), (std::vector<std::string>{record(0, 0, 0, "downloading"),
                                                   record(c.size, c.size, 100, "installing"),
                                                   error_record("kept for the test")}))
        << c.name;
    const auto flow = flow_events();
    // The six events are checking, available, downloading at 0 %, ready, applying and error; a
    // further downloading event would raise the count.
    ASSERT_EQ(flow.size(), 6u) << c.name;
    EXPECT_EQ(flow[2], R"({"state":"downloading","percent":0,"version":"0.14.0"})") << c.name;
    EXPECT_EQ(flow[3], R"({"state":"ready","version":"0.14.0"})") << c.name;
    EXPECT_EQ(read_file(folder() / "setup.exe"), bytes) << c.name;
  }
}

TEST_F(UpdateRun, FailedDownloadsWriteNothingAndEndInTheDownloadPhase) {
  struct Case {
    const char* name;
    Body body;
    int status;
    bool other_key;
    std::string error;  // exact, or a prefix when it ends in "…"
  };
  const Case cases[] = {
      {"404", Body::length, 404, false,
       "download failed: Download request failed with status: `404 Not Found`"},
      {"another key", Body::length, 200, true, "download failed: signature verification failed: …"},
      {"cut mid-body", Body::cut, 200, false, "download failed: …"},
      {"stalled", Body::stall, 200, false,
       "download failed: operation timed out: nothing received for 5000 ms"},
  };
  for (const Case& c : cases) {
    fresh();
    offer(installer_bytes(300000), c.body, c.status, c.other_key ? &world->other_keys : nullptr);
    const CallReply reply = install();
    // Lets go of the response that the stalled case holds, so that it does not last into the next
    // case. The run itself has already ended through its own 5 s limit.
    world->server.release();
    ASSERT_FALSE(reply.ok) << c.name;
    std::string error = c.error;
    if (error.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, so the length to cut is taken from the
      // literal. The size check below then demands that some detail follows the prefix.
      error.resize(error.size() - std::string_view("…").size());
      EXPECT_TRUE(reply.data.starts_with(error)) << c.name << ": " << reply.data;
      EXPECT_GT(reply.data.size(), error.size()) << c.name;
    } else {
      EXPECT_EQ(reply.data, error) << c.name;
    }
    ASSERT_FALSE(flow_events().empty());
    // The reply, the last flow event, the last record and the last warning must carry the same
    // text, so the page and the log tell of the same failure.
    EXPECT_EQ(flow_events().back(), flow_error("download", reply.data)) << c.name;
    EXPECT_EQ(records().back(), error_record(reply.data)) << c.name;
    EXPECT_EQ(log.messages(zv::log::Level::Warn).back(), "[updater] " + reply.data) << c.name;
    // Holds for the wrong key too, where the whole body arrived: the signature is checked before
    // the folder is made.
    EXPECT_TRUE(fs::is_empty(tmp())) << c.name;
  }
}

// A release signed for an old version, offered by the manifest as a newer
// one, never reaches the service.
TEST_F(UpdateRun, AnInstallerSignedForAnotherVersionIsNeverHandedOver) {
  const std::string bytes = installer_bytes(5000);
  // The signature is good and made with the pinned key; just the version in its trusted comment,
  // 0.1.0, differs from the manifest's 99.0.0.
  const std::string signature = world->keys.sign(bytes, false, zv::test::release_comment("0.1.0"));
  world->server.set_manifest(
      zv::test::release_manifest("99.0.0", world->server.installer_url(), base64(signature)));
  world->server.set_installer(bytes);
  // The service would say yes here, so a file that got through would show up as one more
  // apply-update line and a raised exit flag.
  service().set_action("apply-update", Action::ok({{"ok", true}}));
  const auto handed = service().lines_of("apply-update").size();
  const CallReply reply = install();
  const std::string expected =
      "download failed: signature verification failed: the signed release is not 99.0.0 for " +
      zv::shell::plugins::default_update_target() + " (trusted comment: \"" +
      zv::test::release_comment("0.1.0") + "\")";
  EXPECT_EQ(reply, fails(expected));
  EXPECT_EQ(flow_events().back(), flow_error("download", expected));
  EXPECT_EQ(service().lines_of("apply-update").size(), handed);
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_FALSE(peer().app().updater_exit_requested());
}

TEST_F(UpdateRun, AVersionThatIsNotStrictSemverNeverBecomesAFolder) {
  const int requests = world->server.installer_requests();
  // Put into the folder name, this version would lead from tmp/zarn-update-0.14.0 up twice and end
  // at x beside tmp, outside the temporary folder.
  world->server.set_manifest(zv::test::release_manifest(
      "0.14.0/../../x", world->server.installer_url(), base64(world->keys.sign("x"))));
  const CallReply reply = install();
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(reply.data.starts_with("update check: ")) << reply.data;
  EXPECT_EQ(flow_events().back(), flow_error("check", reply.data));
  // The check phase fails before the first downloading record, so the error is the sole record.
  EXPECT_EQ(records(), std::vector<std::string>{error_record(reply.data)});
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_EQ(world->server.installer_requests(), requests);
}

TEST_F(UpdateRun, OnlyAPrivateFolderOfOursIsReused) {
  const fs::path elsewhere = dir() / "elsewhere";
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"a link",
       [&] {
         fs::create_directories(elsewhere);
         // The link's target is itself private, so the refusal can come just from the link and not
         // from the mode behind it.
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, folder());
         return true;
       }},
      {"open to the group",
       [&] {
         fs::create_directory(folder());
         // Gives mode 0750: the right owner and a real folder, but readable by the group.
         fs::permissions(folder(),
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         return true;
       }},
      {"another user's",
       [&] {
         fs::create_directory(folder());
         fs::permissions(folder(), fs::perms::owner_all);
         // Giving a folder away needs privileges that a normal user lacks. The case stands last
         // because the skip leaves the whole test, and the two before it have then already run.
         return ::chown(folder().c_str(), ::geteuid() + 1, ::getegid()) == 0;
       }},
  };
  for (const Case& c : cases) {
    fresh();
    // This folder lies outside tmp(), so fresh() does not remove it.
    fs::remove_all(elsewhere);
    if (!c.prepare()) GTEST_SKIP() << c.name << ": needs the right to change owners";
    offer(installer_bytes(1000));
    const std::string message = "create temp dir " + folder().string() +
                                ": exists and is not a private folder of this user";
    EXPECT_EQ(install(), fails(message)) << c.name;
    EXPECT_EQ(flow_events().back(), flow_error("download", message));
    EXPECT_FALSE(fs::exists(folder() / "setup.exe")) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "setup.exe")) << c.name;
  }
}

TEST_F(UpdateRun, OurFolderIsReusedAndASignatureThatIsNotBase64IsKeptAsReceived) {
  fs::create_directory(folder());
  // A new folder's mode depends on the umask and would often be open to others, which the run
  // refuses; it is set to 0700 so that the folder counts as private.
  fs::permissions(folder(), fs::perms::owner_all);
  // The unnamed stream closes at the end of the statement, so the old text is on disk before the
  // run starts.
  std::ofstream(folder() / "setup.exe") << "an older installer";
  std::ofstream(folder() / "setup.exe.sig") << "an older signature";
  const std::string bytes = installer_bytes(5000);
  // The manifest may carry the signature document itself.
  const std::string document = world->keys.sign(bytes, false, zv::test::release_comment("0.14.0"));
  world->server.set_manifest(
      zv::test::release_manifest("0.14.0", world->server.installer_url(), document));
  world->server.set_installer(bytes);
  EXPECT_EQ(install(), fails("kept for the test"));
  EXPECT_EQ(read_file(folder() / "setup.exe"), bytes);
  EXPECT_EQ(read_file(folder() / "setup.exe.sig"), document);
  // Nothing of ours lies around besides the two files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
  // A directory is listed in no fixed order. The exact comparison would also catch a temporary
  // file left beside the two.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"setup.exe", "setup.exe.sig"}));
}

TEST_F(UpdateRun, AServiceThatIsNotThereFailsTheApplyPhase) {
  // No socket exists at this path, so connecting fails with ENOENT, the os error 2 in the message.
  // The download has succeeded by then, which places the failure in the apply phase.
  peer().use_service((tmp() / "nobody.sock").string());
  offer(installer_bytes(1000));
  const std::string message =
      "vpn-service pipe connect: Cannot connect to VPN service pipe: No such file or directory "
      "(os error 2)";
  EXPECT_EQ(install(), fails(message));
  peer().use_service(service().path());
  EXPECT_EQ(flow_events().back(), flow_error("apply", message));
  EXPECT_EQ(records().back(), error_record(message));
}

TEST_F(UpdateRun, ASecondRunWhileOneGoesOnChangesNothing) {
  offer(installer_bytes(1 << 20), Body::trickle);
  const int requests = world->server.installer_requests();
  // The command blocks until its run ends, so the first one needs a thread of its own.
  auto first = std::async(std::launch::async, [this] { return install(); });
  // Once the installer is requested, the first run is surely under way, and the second call meets
  // a taken slot and not a race for it.
  ASSERT_TRUE(world->server.wait_installer_requests(requests + 1));
  const auto flow_before = flow_events();
  const auto records_before = records();
  EXPECT_EQ(install(), fails("update already in progress"));
  EXPECT_EQ(flow_events(), flow_before);
  EXPECT_EQ(records(), records_before);
  // Ends the slow response early, so the first run fails in its download and never reaches the
  // service.
  world->server.release();
  // The limited wait comes before get(), which would block without end if the first run hung.
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  const CallReply reply = first.get();
  EXPECT_TRUE(reply.data.starts_with("download failed: ")) << reply.data;
  EXPECT_EQ(world->server.installer_requests(), requests + 1);
}

// ---- the pieces ----

TEST(UpdateProgress, PercentRoundsHalvesAwayFromZeroAndStopsAt100) {
  struct Case {
    std::uint64_t received, expected;
    unsigned percent;
  };
  // 4 of 1000 is 0.4 % and gives 0, while 5 of 1000 is 0.5 % and gives 1. An expected size of 0
  // gives 0 in place of a division by zero, and the UINT64_MAX row rules out a plain 64-bit
  // multiplication by 100, which would overflow.
  const Case cases[] = {
      {0, 0, 0},         {500, 0, 0},
      {0, 1000, 0},      {4, 1000, 0},
      {5, 1000, 1},      {14, 1000, 1},
      {15, 1000, 2},     {994, 1000, 99},
      {995, 1000, 100},  {1000, 1000, 100},
      {5000, 1000, 100}, {1, 3, 33},
      {2, 3, 67},        {UINT64_MAX, UINT64_MAX, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vorlix::support::download_percent(c.received, c.expected), c.percent)
        << c.received << "/" << c.expected;
}

TEST(UpdateProgress, OnlyANewPercentIsReported) {
  using vorlix::support::DownloadProgress;
  // 99.5 % reports 100 before the last chunk; more than announced stays 100.
  using R = std::optional<std::uint8_t>;
  // The totals run 100, 104, 995, 1000 and 1500 of 1000, which round to 10, 10, 100, 100 and a
  // capped 100, so two calls report. The cap applies to the percent and not to received().
  DownloadProgress p;
  EXPECT_EQ(p.add(100, 1000), R(10));
  EXPECT_EQ(p.add(4, 1000), std::nullopt);  // still 10 %
  EXPECT_EQ(p.add(891, 1000), R(100));      // 99.5 %, before the last chunk
  EXPECT_EQ(p.add(5, 1000), std::nullopt);
  EXPECT_EQ(p.add(500, 1000), std::nullopt);
  EXPECT_EQ(p.received(), 1500u);
  EXPECT_EQ(p.expected(), 1000u);

  // Without a usable size nothing is reported; a size announced later counts.
  DownloadProgress q;
  EXPECT_EQ(q.add(1000, std::nullopt), std::nullopt);
  EXPECT_EQ(q.add(1000, 0), std::nullopt);
  EXPECT_EQ(q.received(), 2000u);
  // The 2000 bytes that came before the size was known are included: 4000 of 8000 is 50 %.
  EXPECT_EQ(q.add(2000, 8000), R(50));
}

TEST(UpdateSignatureFile, DecodedDocumentOnlyForBase64OfAMinisignDocument) {
  // 58 bytes long, which is one more than a multiple of 3, so its base64 ends in two padding
  // signs. The case without padding relies on that, as it cuts the text at the first one.
  const std::string document = "untrusted comment: signature\nRUQ=\ntrusted comment: t\nAA==\n";
  const std::string encoded = base64(document);
  struct Case {
    const char* name;
    std::string text;
    std::string file;
  };
  // Text is decoded when, trimmed of white space, it is strict base64 whose content starts with
  // "untrusted comment:", 18 bytes with the colon. Whatever fails a step is kept unchanged, outer
  // white space included.
  const Case cases[] = {
      {"base64 of a document", encoded, document},
      {"with white space around", " \n" + encoded + "\r\n\t", document},
      {"the document itself", document, document},
      {"base64 of something else", base64("untrusted remark: x and more"),
       base64("untrusted remark: x and more")},
      {"shorter than 18 bytes", base64("untrusted comment"), base64("untrusted comment")},
      {"exactly the prefix", base64("untrusted comment:"), "untrusted comment:"},
      {"base64 without its padding", encoded.substr(0, encoded.find('=')),
       encoded.substr(0, encoded.find('='))},
      {"base64url alphabet", "dW50cnVzdGVkIGNvbW1lbnQ6IHg-Pz8_",
       "dW50cnVzdGVkIGNvbW1lbnQ6IHg-Pz8_"},
      {"white space kept when not base64", "  not base64 \n", "  not base64 \n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vorlix::support::signature_file_content(c.text), c.file) << c.name;
}

}  // namespace
