// The update run that the service accepts: the application then ends with
// code 0 and without the exit clean-up, and starts no later run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "src/app/lib.hpp"
#include "src/support/update.hpp"
#include "tests/common/minisign_tool.hpp"
#include "tests/common/release_server.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/update_peer.hpp"
#include "tests/common/wait.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::test::base64;
using zv::test::read_file;

// Byte i is i * 97 % 253, so i = 3 gives 291 % 253 = 38. As 97 and 253 share no factor, the
// pattern repeats after 253 bytes and not on a power of two, and a block lost or written twice
// shows up in the comparison.
std::string installer_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 97 % 253);
  return out;
}

TEST(UpdateAccepted, TheServiceTakesTheCheckedFileAndTheProgramEndsWithoutCleanUp) {
  zv::log::Capture log;
  const zv::test::TempDir tmp;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "tmp");

  zv::test::TestPki pki;
  zv::test::MinisignKeys keys;
  zv::test::ReleaseServer server(pki);
  const std::string bytes = installer_bytes(700'000);
  // The trusted comment must name the offered version, here 0.14.0, because the run compares the
  // two before it hands the file over.
  const std::string signature = keys.sign(bytes, false, zv::test::release_comment("0.14.0"));
  server.set_manifest(
      zv::test::release_manifest("0.14.0", server.installer_url(), base64(signature)));
  server.set_installer(bytes);

  auto peer = std::make_unique<vorlix::testing::UpdatePeer>(vorlix::testing::UpdatePeerOptions{
      .endpoints = {server.manifest_url()},
      .pubkey = keys.public_base64(),
      .ca_pem = pki.ca_pem(),
      .temp_root = dir / "tmp",
      .real_run_events = true,
  });
  auto service = std::make_unique<zv::fake::FakeService>((dir / "service.sock").string());
  service->set_update_key(keys.public_file());
  peer->use_service(service->path());
  // The flag is down before the run, so finding it up below shows that this run raised it.
  ASSERT_FALSE(peer->app().updater_exit_requested());

  // Straight to the command's body: the page's call would get no answer once
  // the program has ended.
  const auto answer = peer->install(60s);
  // Two layers are unwrapped: the optional is empty when the run did not end within 60 s, and the
  // result inside holds either the command's JSON value or its error text.
  ASSERT_TRUE(answer) << "the run never ended";
  ASSERT_TRUE(answer->ok()) << answer->error();
  EXPECT_TRUE((*answer)->is_null());

  // The answer can arrive before the program has ended, hence the polling. Asking for the exit
  // code after finished() holds keeps a program that goes on from blocking the test in wait().
  ASSERT_TRUE(zv::test::eventually([&] { return peer->run->finished(); }))
      << "the program did not end";
  EXPECT_EQ(peer->run->wait(), 0);
  EXPECT_TRUE(peer->app().updater_exit_requested());
  // The flag was up when the exit request reached the handler.
  EXPECT_TRUE(log.contains("[exit] updater-triggered exit requested — skipping VPN cleanup"));
  EXPECT_FALSE(log.contains("[exit] Cleaning up VPN before app shutdown"));
  EXPECT_TRUE(log.contains(
      "[updater] service accepted installer — exiting for the installer to take over"));

  const fs::path folder = dir / "tmp" / "zarn-update-0.14.0";
  struct stat st {};
  // lstat does not follow a link, so a link in the folder's place would show its own mode and fail
  // the 0700 check.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(folder / "setup.exe"), bytes);
  EXPECT_EQ(read_file(folder / "setup.exe.sig"), signature);

  const int installs = server.installer_requests();
  const auto applied = service->lines_of("apply-update");
  ASSERT_EQ(applied.size(), 1u);
  const auto sent = nlohmann::json::parse(applied[0]);
  // The id is picked at run time and so copied from the parsed line. The rest is compared as text,
  // which also fixes the key order, the spacing and the closing newline.
  EXPECT_EQ(applied[0],
            "{\"cmd\":\"apply-update\",\"id\":" + sent["id"].dump() +
                ",\"installer_path\":" + nlohmann::json((folder / "setup.exe").string()).dump() +
                ",\"version\":\"0.14.0\"}\n");
  EXPECT_TRUE(service->lines_of("release-lease").empty());
  EXPECT_TRUE(service->lines_of("disconnect").empty());

  // The accepted run keeps its application's slot: a later run is refused
  // before it checks or sends anything.
  const std::size_t flow_count = peer->payloads("flow:update").size();
  const auto again = peer->install(60s);
  ASSERT_TRUE(again) << "the second run never ended";
  ASSERT_FALSE(again->ok());
  EXPECT_EQ(again->error(), "update already in progress");
  EXPECT_EQ(peer->payloads("flow:update").size(), flow_count);
  EXPECT_EQ(server.installer_requests(), installs);
  EXPECT_EQ(service->lines_of("apply-update").size(), 1u);

  const auto flow = peer->payloads("flow:update");
  // Guards the index below: with fewer than two events the unsigned size() - 2 would wrap around.
  ASSERT_GE(flow.size(), 2u);
  EXPECT_EQ(flow[flow.size() - 2], R"({"state":"ready","version":"0.14.0"})");
  EXPECT_EQ(flow.back(), R"({"state":"applying"})");

  // The service goes first, then the peer, while the server and the temporary folder they were set
  // up with still exist.
  service.reset();
  peer.reset();
}

}  // namespace
