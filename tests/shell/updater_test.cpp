/*
 * Runs the updater against a local TLS server, first through `sp::Updater` directly and then
 * through the plug-in commands of a headless shell. A test signs a manifest for some installer
 * bytes, stores both in the server, lets `check()` turn the manifest into an offer and passes that
 * offer to a download. The manifest and the file must be set before the call that fetches them.
 * The server's contents and request counters are shared between the test and the server's handlers
 * under one mutex, and the counters prove which refusals happen before a fetch.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "shell/headless/headless.hpp"
#include "tests/common/minisign_tool.hpp"
#include "tests/common/peak_memory.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/tls_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace sp = zv::shell::plugins;
using nlohmann::json;
using zv::test::base64;
using zv::test::MinisignKeys;

// Used both to register the route and to build `manifest_url()`, so the address the updater is
// given and the one served stay the same.
constexpr const char* kManifestPath = "/vorlix/latest.json";

// The release server: a manifest and an installer, as a test sets them.
class ReleaseServer {
 public:
  // The routes are registered before `tls_.start()`, so the first request already finds them. The
  // handlers capture `this`, so the object has to stay at its address while the server runs.
  explicit ReleaseServer(const zv::test::TestPki& pki) : tls_(pki) {
    tls_.server().Get(kManifestPath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_);
      ++manifest_requests_;
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    // Answers with success but with JSON that is cut off. The fetch works and the parsing fails,
    // which is a different failure from an address that has no route.
    tls_.server().Get("/broken/latest.json",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(m_);
                        ++broken_requests_;
                        res.set_content("{\"version\":", "application/json");
                      });
    tls_.server().Get(
        "/files/setup.bin", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(m_);
          ++file_requests_;
          // Keeps the headers of the latest installer request; an earlier request's values are
          // overwritten.
          accept_ = req.get_header_value("Accept");
          user_agent_ = req.get_header_value("User-Agent");
          res.status = file_status_;
          // A plain body is sent with its length, so the client knows the total from the start.
          // The chunked form below sends no length.
          if (!chunked_) {
            res.set_content(file_, "application/octet-stream");
            return;
          }
          // The provider is called after this handler has returned and released the lock. It
          // shares ownership of its own copy, so a later `set_file()` cannot change or free the
          // bytes in mid-transfer.
          auto body = std::make_shared<std::string>(file_);
          res.set_chunked_content_provider(
              "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                // `offset` is the number of body bytes sent so far. A body of 300,000 bytes goes
                // out as six pieces of 50,000, and the call with offset 300,000 ends the transfer.
                if (offset >= body->size()) {
                  sink.done();
                  return true;
                }
                const std::size_t n = std::min<std::size_t>(50000, body->size() - offset);
                return sink.write(body->data() + offset, n);
              });
        });
    tls_.start();
  }

  std::string url(const std::string& path) const { return tls_.base_url() + path; }
  std::string manifest_url() const { return url(kManifestPath); }
  std::string file_url() const { return url("/files/setup.bin"); }

  // Replaces the answer for later manifest requests. The status is reset to 200 unless given, so
  // an error status does not carry over to the next call.
  void set_manifest(std::string text, int status = 200) {
    std::lock_guard lock(m_);
    manifest_ = std::move(text);
    manifest_status_ = status;
  }
  // `chunked` decides whether the client learns the length in advance; the bytes are the same
  // either way. Both it and the status fall back to their defaults on each call.
  void set_file(std::string bytes, bool chunked = false, int status = 200) {
    std::lock_guard lock(m_);
    file_ = std::move(bytes);
    chunked_ = chunked;
    file_status_ = status;
  }
  // The counters add up over the whole life of the server and are not reset by `set_manifest()` or
  // `set_file()`. A test that needs the requests of one step compares with an earlier reading.
  int manifest_requests() const {
    std::lock_guard lock(m_);
    return manifest_requests_;
  }
  int broken_requests() const {
    std::lock_guard lock(m_);
    return broken_requests_;
  }
  int file_requests() const {
    std::lock_guard lock(m_);
    return file_requests_;
  }
  std::pair<std::string, std::string> file_headers() const {
    std::lock_guard lock(m_);
    return {accept_, user_agent_};
  }

 private:
  zv::test::TlsServer tls_;
  // Mutable so that the const getters can lock it too; the handlers write these fields on the
  // server's threads.
  mutable std::mutex m_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string file_;
  bool chunked_ = false;
  int file_status_ = 200;
  int manifest_requests_ = 0, broken_requests_ = 0, file_requests_ = 0;
  std::string accept_, user_agent_;
};

// Each test gets its own certificates, server and temporary folder, because the framework builds a
// new fixture object per test. The two signing key pairs are shared by the whole suite.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys();
    other_keys_ = new MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
  }
  static const MinisignKeys& keys() { return *keys_; }
  // Keys the updater under test is not told about, for signatures that are well formed but made by
  // somebody else.
  static const MinisignKeys& other_keys() { return *other_keys_; }

  // A manifest offering `version` for this build, signed for `installer`.
  std::string manifest(const std::string& version, const std::string& installer,
                       bool legacy = false) {
    // The first platform entry has an unreachable address and an unusable signature, so picking
    // the wrong entry would show. The entry for this build is signed with a trusted comment made
    // for `version`, because a download is refused when the signed comment does not name the
    // offered release.
    json m = {
        {"version", version},
        {"notes", "Fehlerbehebungen"},
        {"pub_date", "2026-03-01T12:00:00Z"},
        {"platforms",
         {{"windows-x86_64", {{"url", "https://elsewhere.invalid/x.exe"}, {"signature", "x"}}},
          {sp::default_update_target(),
           {{"url", server.file_url()},
            {"signature",
             base64(keys().sign(installer, legacy, zv::test::release_comment(version)))}}}}}};
    return m.dump();
  }

  // The extra CA is the one behind the server's certificate; without it the TLS connection would
  // be rejected. The download root lies in the test's temporary folder.
  sp::UpdaterOptions options() {
    sp::UpdaterOptions o;
    o.download_root = root_;
    o.extra_ca_pem = pki.ca_pem();
    return o;
  }

  // An empty list stands for the server's own manifest address. The program version is fixed at
  // 0.13.0, so a manifest has to name something newer to produce an offer.
  sp::Updater facility(std::vector<std::string> endpoints = {}) {
    if (endpoints.empty()) endpoints = {server.manifest_url()};
    auto u = sp::Updater::build({endpoints, keys().public_base64()}, "0.13.0", options());
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error());
    return std::move(u).value();
  }

  // The facility's download into a new file of the test's folder; the
  // file's contents once it holds.
  zv::Result<std::string> download(const sp::Updater& updater, const sp::Update& update,
                                   const sp::ChunkCallback& on_chunk = {},
                                   const sp::DoneCallback& on_done = {}) {
    // The counter gives each call a new file name, which `O_EXCL` below requires: opening fails if
    // the file already exists.
    const fs::path file = root_ / ("download-" + std::to_string(downloads_++));
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return zv::err("cannot create the test's download file");
    // The updater writes to the descriptor but the caller keeps ownership. It is closed before the
    // status is looked at, so the success and the error path both release it.
    zv::Status st = updater.download_to(update, fd, on_chunk, on_done);
    ::close(fd);
    if (!st) return std::move(st).take_error();
    return zv::test::read_file(file);
  }

  // The order matters: members are initialised from top to bottom, `server` is built from `pki`,
  // and `root_` takes its path from `tmp_`.
  zv::test::TestPki pki;
  ReleaseServer server{pki};
  zv::test::TempDir tmp_;
  fs::path root_ = tmp_.path();
  int downloads_ = 0;

 private:
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_keys_ = nullptr;
};

// Byte i is i * 7 mod 251, so the values begin 0, 7, 14 and repeat after 251 bytes. As 251 is
// prime, the pattern does not line up with round piece sizes, and a piece lost, repeated or put in
// the wrong place changes the contents. The largest product, 2,099,993, fits an int.
std::string big_installer() {
  std::string out;
  for (int i = 0; i < 300000; ++i) out += static_cast<char>(i * 7 % 251);
  return out;
}

// ---- the facility ----

TEST_F(UpdaterTest, CheckComparesTheManifestVersionWithTheProgram) {
  struct Case {
    const char* version;
    bool offered;
  };
  // Measured against 0.13.0 by semantic version order. 0.9.99 is older because 9 < 13 as numbers,
  // although it sorts later as text. A pre-release ranks below its release, so 0.13.0-rc.2 is
  // older while 0.14.0-rc.1 is still newer. Build metadata does not count, so 0.13.0+build.7 is
  // equal and is not offered.
  const Case cases[] = {
      {"0.13.0", false}, {"0.12.9", false},         {"0.13.0-rc.2", false},
      {"0.9.99", false}, {"0.13.0+build.7", false}, {"0.13.1", true},
      {"0.14.0", true},  {"0.14.0-rc.1", true},     {"1.0.0", true},
  };
  // One updater serves all the cases. It has to fetch the manifest anew on each `check()`, or the
  // later cases would see the first answer.
  sp::Updater updater = facility();
  for (const Case& c : cases) {
    const std::string text = manifest(c.version, "bytes");
    server.set_manifest(text);
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok()) << c.version << ": " << offer.error();
    ASSERT_EQ(offer->has_value(), c.offered) << c.version;
    if (!c.offered) continue;
    // The first dereference opens the result, the second the optional inside it. No update is a
    // success with an empty optional, not an error.
    const sp::Update& u = **offer;
    EXPECT_EQ(u.version, c.version);
    EXPECT_EQ(u.current_version, "0.13.0");
    EXPECT_EQ(u.notes, "Fehlerbehebungen");
    EXPECT_EQ(u.pub_date, "2026-03-01T12:00:00Z");
    EXPECT_EQ(u.target, sp::default_update_target());
    EXPECT_EQ(u.url, server.file_url());
    // The signature is handed on as the manifest's base64 text, not decoded.
    EXPECT_EQ(u.signature, json::parse(text)["platforms"][u.target]["signature"]);
    EXPECT_EQ(u.raw_json, json::parse(text));
  }

  // Notes and date may be left out or null.
  json bare = json::parse(manifest("0.14.0", "bytes"));
  // One field is removed and the other set to null, so both ways of leaving a value out are
  // covered.
  bare.erase("notes");
  bare["pub_date"] = nullptr;
  server.set_manifest(bare.dump());
  auto offer = updater.check();
  ASSERT_TRUE(offer.ok() && offer->has_value()) << (offer.ok() ? "none" : offer.error());
  EXPECT_FALSE((*offer)->notes.has_value());
  EXPECT_FALSE((*offer)->pub_date.has_value());
}

// The changed manifests each differ from one valid manifest in a single point, so the refusal can
// be put down to that point.
TEST_F(UpdaterTest, CheckRefusesWhatIsNotAValidManifest) {
  const std::string target = sp::default_update_target();
  const std::string good = manifest("0.14.0", "bytes");
  // Parses the valid text again on each call, so a change made for one case does not leak into the
  // next.
  auto with = [&](const std::function<void(json&)>& change) {
    json m = json::parse(good);
    change(m);
    return m.dump();
  };
  struct Case {
    std::string text;
    std::string error_part;
  };
  const std::string invalid = "invalid release manifest from " + server.manifest_url();
  // Cases with only the common prefix leave the parser's wording open; the others also pin the
  // reason. "v0.14.0" and "0.14" are not complete semantic versions, and month 13 has the right
  // shape but is no date. The manifests with duplicate fields are written as raw text, because a
  // `json` object holds a key just once and could not express them.
  const Case cases[] = {
      {"not json", invalid},
      {"", invalid},
      {"{}", invalid + ": missing field `version`"},
      {with([](json& m) { m["version"] = "v0.14.0"; }), invalid},
      {with([](json& m) { m["version"] = "0.14"; }), invalid},
      {with([](json& m) { m["version"] = 14; }), invalid + ": invalid type: integer `14`"},
      {with([](json& m) { m.erase("platforms"); }), invalid + ": missing field `platforms`"},
      {with([](json& m) { m["platforms"] = json::array(); }), invalid},
      {with([&](json& m) { m["platforms"][target].erase("signature"); }),
       invalid + ": missing field `signature`"},
      {with([&](json& m) { m["platforms"][target]["url"] = 5; }), invalid},
      {with([](json& m) { m["notes"] = 5; }), invalid},
      {with([](json& m) { m["pub_date"] = "1. März 2026"; }), invalid + ": pub_date"},
      {with([](json& m) { m["pub_date"] = "2026-13-01T12:00:00Z"; }), invalid + ": pub_date"},
      {good + " x", invalid + ": trailing characters"},
      {R"({"version":"0.14.0","version":"0.15.0","platforms":{}})",
       invalid + ": duplicate field `version`"},
      {R"({"version":"0.14.0","platforms":{"a":{"url":"https://x/","signature":"s"},)"
       R"("a":{"url":"https://x/","signature":"s"}}})",
       invalid + ": duplicate field `a`"},
      // A newer version whose entry for this build cannot be used.
      {with([&](json& m) { m["platforms"].erase(target); }), "offers no build for " + target},
      {with([&](json& m) { m["platforms"][target]["url"] = "http://127.0.0.1/setup.bin"; }),
       "not https"},
      {with([&](json& m) { m["platforms"][target]["signature"] = "garbage"; }),
       "unreadable signature"},
  };
  sp::Updater updater = facility();
  for (const Case& c : cases) {
    server.set_manifest(c.text);
    auto offer = updater.check();
    ASSERT_FALSE(offer.ok()) << c.text;
    EXPECT_NE(offer.error().find(c.error_part), std::string::npos)
        << c.text << "\n  got: " << offer.error();
  }

  // A fully valid other build's entry does not matter while no update is offered.
  server.set_manifest(with([&](json& m) {
    // The same missing entry is an error for 0.14.0 in the table above. Here the version equals
    // the program's, so the answer is simply that there is no update.
    m["version"] = "0.13.0";
    m["platforms"].erase(target);
  }));
  auto none = updater.check();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  // The body is the valid manifest, so the refusal can only come from the status.
  server.set_manifest(good, 404);
  auto missing = updater.check();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("failed with status: 404 Not Found"), std::string::npos)
      << missing.error();
}

TEST_F(UpdaterTest, CheckTriesTheEndpointsInOrder) {
  server.set_manifest(manifest("0.14.0", "bytes"));
  const std::string broken = server.url("/broken/latest.json");
  // No route is registered for this path, so the server answers 404. Together with `broken` this
  // gives one failure in parsing and one in the request.
  const std::string gone = server.url("/gone/latest.json");

  auto offer = facility({broken, gone, server.manifest_url()}).check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  // One request each shows that a failed address is passed over without a retry, after a parse
  // error as well as after a 404.
  EXPECT_EQ(server.broken_requests(), 1);
  EXPECT_EQ(server.manifest_requests(), 1);

  // The first address that answers well ends the search.
  auto first = facility({server.manifest_url(), broken}).check();
  ASSERT_TRUE(first.ok()) << first.error();
  // Still 1 from the first search: the broken address stood second this time and was not asked.
  EXPECT_EQ(server.broken_requests(), 1);

  // When none does, the last address's error is the answer.
  auto none = facility({broken, gone}).check();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find(gone), std::string::npos) << none.error();
  EXPECT_NE(none.error().find("404 Not Found"), std::string::npos) << none.error();
}

// `build()` judges the settings by themselves. The hosts here are placeholders, and the accepted
// cases succeed without any of them answering.
TEST_F(UpdaterTest, SettingsThatCannotBeTrustedAreRefused) {
  const std::string key = keys().public_base64();
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string version;
    std::string error_part;  // empty: accepted
  };
  // The scheme is compared without regard to case, and an address with no host is refused. One
  // plain http address spoils the whole list even when an https one comes before it, since any
  // entry could end up being used. The second bad key is valid base64 in the layout of a key file,
  // but its key line is too short.
  const Case cases[] = {
      {{"https://release.example/vorlix/latest.json"}, key, "0.13.0", ""},
      {{"HTTPS://release.example/vorlix/latest.json"}, key, "0.13.0", ""},
      {{"http://release.example/vorlix/latest.json"}, key, "0.13.0", "not https"},
      {{"https://release.example/a", "http://release.example/b"}, key, "0.13.0", "not https"},
      {{"ftp://release.example/latest.json"}, key, "0.13.0", "not https"},
      {{"release.example/vorlix/latest.json"}, key, "0.13.0", "not https"},
      {{"https://"}, key, "0.13.0", "not https"},
      {{}, key, "0.13.0", "no endpoint"},
      {{"https://release.example/x"}, "", "0.13.0", "public key"},
      {{"https://release.example/x"},
       base64("untrusted comment: x\nRWQ\n"),
       "0.13.0",
       "public key"},
      {{"https://release.example/x"}, key, "0.13", "version"},
  };
  for (const Case& c : cases) {
    auto u = sp::Updater::build({c.endpoints, c.pubkey}, c.version, options());
    if (c.error_part.empty()) {
      EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error());
    } else {
      ASSERT_FALSE(u.ok()) << c.error_part;
      EXPECT_NE(u.error().find(c.error_part), std::string::npos) << u.error();
    }
  }

  // The settings as the application carries them.
  auto read = sp::read_updater_settings(nlohmann::ordered_json{
      {"endpoints", {"https://r.example/vorlix/latest.json"}}, {"pubkey", key}});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->endpoints, std::vector<std::string>{"https://r.example/vorlix/latest.json"});
  EXPECT_EQ(read->pubkey, key);
  // Missing settings, and a single string where the list of endpoints belongs, are errors and are
  // not read as an empty or one-element list.
  EXPECT_FALSE(sp::read_updater_settings(nullptr).ok());
  EXPECT_FALSE(sp::read_updater_settings(
                   nlohmann::ordered_json{{"endpoints", "https://x/"}, {"pubkey", key}})
                   .ok());
}

TEST_F(UpdaterTest, DownloadYieldsOnlyVerifiedBytes) {
  const std::string installer = big_installer();
  sp::Updater updater = facility();
  // Covers four combinations: both signature forms, each with the length known in advance and with
  // it unknown.
  for (bool legacy : {false, true}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(legacy ? "legacy" : "prehashed") + (chunked ? ", chunked" : ""));
      server.set_manifest(manifest("0.14.0", installer, legacy));
      server.set_file(installer, chunked);
      auto offer = updater.check();
      ASSERT_TRUE(offer.ok() && offer->has_value());

      std::uint64_t received = 0;
      // Records the total reported with each piece, to be compared with the transfer mode
      // afterwards.
      std::vector<std::optional<std::uint64_t>> totals;
      int done = 0;
      auto bytes = download(
          updater, **offer,
          [&](std::size_t n, std::optional<std::uint64_t> total) {
            EXPECT_EQ(done, 0) << "a piece after the end";
            received += n;
            totals.push_back(total);
          },
          [&] { ++done; });
      ASSERT_TRUE(bytes.ok()) << bytes.error();
      EXPECT_EQ(*bytes, installer);
      EXPECT_EQ(received, installer.size());
      EXPECT_EQ(done, 1);
      // More than one piece shows that progress is reported during the transfer and not once at
      // its end.
      ASSERT_GT(totals.size(), 1u);
      // A chunked response carries no length, so the total stays empty throughout. Otherwise each
      // piece reports the full 300,000 bytes, not what remains.
      for (const auto& t : totals) {
        if (chunked)
          EXPECT_FALSE(t.has_value());
        else
          EXPECT_EQ(t, installer.size());
      }
    }
  }
  EXPECT_EQ(server.file_headers().first, "application/octet-stream");
  // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
  // version after the slash open.
  EXPECT_EQ(server.file_headers().second.rfind("zarn-shell-updater/", 0), 0u);
}

TEST_F(UpdaterTest, DownloadFailsOnAnyMismatch) {
  const std::string installer = big_installer();
  std::string tampered = installer;
  // Flips one bit and keeps the size, so a length check alone would not notice it.
  tampered[123456] ^= 0x20;
  // The installer and the release comment are right and only the key differs, which singles out
  // the key check.
  json foreign = json::parse(manifest("0.14.0", installer));
  foreign["platforms"][sp::default_update_target()]["signature"] =
      base64(other_keys().sign(installer, false, zv::test::release_comment("0.14.0")));

  struct Case {
    const char* what;
    std::string manifest;
    std::string served;
    int status;
    std::string error_part;
  };
  const Case cases[] = {
      {"tampered installer", manifest("0.14.0", installer), tampered, 200,
       "signature verification failed: signature does not match the data"},
      {"truncated installer", manifest("0.14.0", installer), installer.substr(0, 1000), 200,
       "signature verification failed"},
      {"signed with another key", foreign.dump(), installer, 200,
       "signature verification failed: signature key id"},
      {"refused", manifest("0.14.0", installer), "not here", 404,
       "Download request failed with status: `404 Not Found`"},
  };
  sp::Updater updater = facility();
  for (const Case& c : cases) {
    server.set_manifest(c.manifest);
    server.set_file(c.served, false, c.status);
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->has_value()) << c.what;
    int done = 0;
    auto bytes = download(updater, **offer, {}, [&] { ++done; });
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_EQ(bytes.error().rfind(c.error_part, 0), 0u) << c.what << ": " << bytes.error();
    // A signature of another key is refused before anything is fetched.
    const bool fetched = c.status == 200 && std::string_view(c.what) != "signed with another key";
    EXPECT_EQ(done, fetched ? 1 : 0) << c.what;
  }
}

// The offered version comes from the unsigned manifest; only the signed
// comment binds the installer to a release. An offer it does not name is
// refused before the installer is fetched.
TEST_F(UpdaterTest, DownloadRefusesAnInstallerSignedForAnotherRelease) {
  const std::string installer = "installer of 0.1.0";
  const std::string target = sp::default_update_target();
  struct Case {
    const char* what;
    std::string offered;
    std::string comment;  // empty: the tool's own comment (a time stamp and the file name)
  };
  // The version and the target must each appear as a whole word. 0.14.0-rc.1 therefore does not
  // pass for 0.14.0, and "zarn-vorlix-0.14.0" names no version at all.
  const Case cases[] = {
      {"an old release offered as new", "99.0.0", zv::test::release_comment("0.1.0")},
      {"a pre-release offered as the release", "0.14.0", zv::test::release_comment("0.14.0-rc.1")},
      {"another build", "0.14.0", zv::test::release_comment("0.14.0", "windows-x86_64")},
      {"no release named", "0.14.0", ""},
      {"the version only as part of a word", "0.14.0", "zarn-vorlix-0.14.0 " + target},
  };
  sp::Updater updater = facility();
  server.set_file(installer);
  for (const Case& c : cases) {
    json m = json::parse(manifest(c.offered, installer));
    // Signed again with the right key over the bytes that are served, so the signature itself
    // holds and only the comment can cause the refusal.
    m["platforms"][target]["signature"] = base64(keys().sign(installer, false, c.comment));
    server.set_manifest(m.dump());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->has_value()) << c.what;
    // The counter runs on across the cases, so each one compares with its own starting value.
    const int before = server.file_requests();
    auto bytes = download(updater, **offer);
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_EQ(bytes.error().rfind("signature verification failed: the signed release is not " +
                                      c.offered + " for " + target + " (trusted comment: ",
                                  0),
              0u)
        << c.what << ": " << bytes.error();
    EXPECT_EQ(server.file_requests(), before) << c.what;
  }
  // The words may come in any order and be separated by a space or a tab, but both version and
  // target are needed.
  EXPECT_TRUE(sp::names_release("zarn-vorlix 0.14.0 " + target, "0.14.0", target));
  EXPECT_TRUE(sp::names_release(target + "\t0.14.0", "0.14.0", target));
  EXPECT_FALSE(sp::names_release("zarn-vorlix 0.14.0", "0.14.0", target));
}

TEST_F(UpdaterTest, DownloadAndManifestStayWithinTheirLimits) {
  const std::string installer = big_installer();  // 300,000 bytes
  sp::UpdaterOptions small = options();
  // 102,400 bytes, about a third of the installer, so the limit is crossed well before the end.
  small.max_installer_size = 100 * 1024;
  auto built =
      sp::Updater::build({{server.manifest_url()}, keys().public_base64()}, "0.13.0", small);
  ASSERT_TRUE(built.ok()) << built.error();
  server.set_manifest(manifest("0.14.0", installer));
  // Without a declared length the limit can only be enforced while the bytes arrive, so both modes
  // are run and must give the same error.
  for (bool chunked : {false, true}) {
    server.set_file(installer, chunked);
    auto offer = built->check();
    ASSERT_TRUE(offer.ok() && offer->has_value());
    std::uint64_t received = 0;
    // Peak memory is printed for the reader of the log; no check depends on it.
    const long before = zv::test::peak_rss_kib();
    auto bytes = download(*built, **offer, [&](std::size_t n, auto) { received += n; });
    zv::test::print_peak_growth(
        chunked ? "a chunked 300 kB installer, limit 100 KiB" : "a 300 kB installer, limit 100 KiB",
        before);
    ASSERT_FALSE(bytes.ok()) << chunked;
    EXPECT_EQ(bytes.error(), "the installer is larger than 102400 bytes") << chunked;
    // The pieces reported add up to no more than the limit, so the excess is not announced as
    // progress.
    EXPECT_LE(received, small.max_installer_size) << chunked;
  }

  // A manifest is small: one over 64 KiB is not read on.
  json padded = json::parse(manifest("0.14.0", installer));
  // Four times the limit, 262,144 bytes of notes. The manifest is otherwise valid, so size is the
  // only reason to refuse it.
  padded["notes"] = std::string(4 * sp::kManifestLimit, 'n');
  server.set_manifest(padded.dump());
  const long before = zv::test::peak_rss_kib();
  auto offer = built->check();
  zv::test::print_peak_growth("a 256 KiB manifest, limit 64 KiB", before);
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error(), "cannot fetch the release manifest from " + server.manifest_url() +
                               ": response too large: more than 65536 bytes");
}

// ---- the plug-in, driven as the page drives it ----

namespace hl = zv::shell::headless;

// The headless shell with the updater plug-in and the grants the page has.
struct Shell {
  // Null settings leave the `updater` entry out altogether, which is how a test gets a program
  // without updater settings. `wait_running()` comes last, so commands can be called once the
  // constructor returns.
  Shell(nlohmann::ordered_json settings, sp::UpdaterOptions options) {
    zv::shell::ShellConfig config = hl::test_config("test.zv.updater");
    config.version = "0.13.0";
    config.plugin_settings = nlohmann::ordered_json::object();
    if (!settings.is_null()) config.plugin_settings["updater"] = std::move(settings);
    // The two install commands are granted as well, so when they fail the cause is not a missing
    // permission.
    for (const char* cmd :
         {"plugin:event|listen", "plugin:updater|check", "plugin:updater|download",
          "plugin:updater|install", "plugin:updater|download_and_install"}) {
      config.permissions.allowed[cmd] = {
          zv::shell::CommandGrant{std::nullopt, {"main"}, {}, zv::shell::GrantOrigin::own()}};
    }
    // The plug-in is handed over to the application, so its address is taken first. `plugin` does
    // not own it.
    auto owned = std::make_unique<sp::UpdaterPlugin>(runtime.executor(), std::move(options));
    plugin = owned.get();
    auto app = hl::make_builder(backend).plugin(std::move(owned)).build(std::move(config));
    // A fatal test assertion needs a function that returns void and cannot be used in a
    // constructor, so a failed build is thrown instead.
    if (!app.ok()) throw std::runtime_error(app.error());
    run = std::make_unique<hl::HeadlessRun>(std::move(app).value(), backend);
    backend->wait_running();
  }

  zv::shell::CallReply call(const std::string& cmd, json args = json::object()) {
    return backend->call(cmd, std::move(args));
  }
  std::vector<json> events_on(const std::string& channel) const {
    std::vector<json> out;
    for (const auto& e : backend->events())
      if (e.event == channel) out.push_back(json::parse(e.payload));
    return out;
  }

  // Members are destroyed from the bottom up: `run` goes first, while the runtime whose executor
  // the plug-in was given still exists.
  zv::async::Runtime runtime{zv::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  hl::HeadlessBackend* backend = nullptr;
  sp::UpdaterPlugin* plugin = nullptr;
  std::unique_ptr<hl::HeadlessRun> run;
};

// With an error code the iterator does not throw. A folder that is missing or unreadable gives an
// empty list.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// `lstat` looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission and special bits; a failed call gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

nlohmann::ordered_json settings_for(const std::string& endpoint, const std::string& pubkey) {
  return {{"endpoints", {endpoint}}, {"pubkey", pubkey}};
}

TEST_F(UpdaterTest, PageChecksThenDownloadsWithProgress) {
  const std::string installer = big_installer();
  Shell shell(settings_for(server.manifest_url(), keys().public_base64()), options());

  server.set_manifest(manifest("0.13.0", installer));
  auto none = shell.call("plugin:updater|check");
  ASSERT_TRUE(none.ok) << none.data;
  // No update reaches the page as JSON null in a successful reply.
  EXPECT_EQ(none.data, "null");

  const std::string text = manifest("0.14.0", installer);
  server.set_manifest(text);
  server.set_file(installer);
  auto found = shell.call("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.data;
  const auto record = nlohmann::ordered_json::parse(found.data);
  // `ordered_json` keeps the keys as they were sent, so this checks the order of the fields too.
  std::vector<std::string> keys_in_order;
  for (const auto& [k, v] : record.items()) keys_in_order.push_back(k);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"rid", "currentVersion", "version", "date",
                                                     "body", "rawJson"}));
  EXPECT_EQ(record["currentVersion"], "0.13.0");
  EXPECT_EQ(record["version"], "0.14.0");
  EXPECT_EQ(record["date"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(record["body"], "Fehlerbehebungen");
  // Both sides are turned into plain `json`, whose comparison ignores the order of keys.
  EXPECT_EQ(json::parse(record["rawJson"].dump()), json::parse(text));

  const std::string channel = "updater://download/1/1";
  ASSERT_TRUE(shell.call("plugin:event|listen", {{"event", channel}, {"handler", 7}}).ok);
  auto done = shell.call("plugin:updater|download", {{"rid", record["rid"]}, {"onEvent", channel}});
  ASSERT_TRUE(done.ok) << done.data;
  EXPECT_EQ(done.data, "null");

  // Every piece is announced before the answer, then the end of the transfer.
  const auto events = shell.events_on(channel);
  // At least two pieces and the closing record. This also keeps the loop bound and `back()` below
  // valid.
  ASSERT_GT(events.size(), 2u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "progress") << events[i];
    EXPECT_EQ(events[i]["contentLength"], installer.size());
    sum += events[i]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.back(), (json{{"event", "finished"}}));
  EXPECT_EQ(sum, installer.size());

  // The verified file stays in a folder only this user can enter.
  const fs::path dir = shell.plugin->download_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.parent_path(), root_);
  EXPECT_EQ(mode_of(dir), 0700u);
  const auto files = files_in(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(zv::test::read_file(files[0]), installer);

  // A second download of the same update replaces the file.
  auto second =
      shell.call("plugin:updater|download", {{"rid", record["rid"]}, {"onEvent", channel}});
  ASSERT_TRUE(second.ok) << second.data;
  const auto again = files_in(dir);
  ASSERT_EQ(again.size(), 1u);
  // The file has a new name and the old one is gone, so the first path must not be kept across
  // downloads.
  EXPECT_NE(again[0], files[0]);
  EXPECT_EQ(zv::test::read_file(again[0]), installer);

  // The program's own installation reaches the same facility.
  auto facility = sp::obtain_updater(shell.run->handle());
  ASSERT_TRUE(facility.ok()) << facility.error();
  auto offer = facility->check();
  ASSERT_TRUE(offer.ok() && offer->has_value());
  // The fixture's helper writes into `root_` itself, not into the plug-in's folder.
  auto bytes = download(*facility, **offer);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, installer);

  // The folder goes with the run.
  shell.run.reset();
  // `dir` is a copy taken during the run, so this check no longer needs the plug-in.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(UpdaterTest, PageDownloadWithABadSignatureLeavesNoFile) {
  const std::string installer = big_installer();
  std::string tampered = installer;
  // The change is in the very last byte, so it cannot be detected before the whole file has
  // arrived.
  tampered.back() ^= 1;
  Shell shell(settings_for(server.manifest_url(), keys().public_base64()), options());
  server.set_manifest(manifest("0.14.0", installer, /*legacy=*/true));
  server.set_file(tampered, /*chunked=*/true);

  auto found = shell.call("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.data;
  const auto rid = json::parse(found.data)["rid"];
  auto failed =
      shell.call("plugin:updater|download", {{"rid", rid}, {"onEvent", "updater://download/1/1"}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.data.rfind("signature verification failed", 0), 0u) << failed.data;
  // The installer was fetched, so the empty folder below means that the rejected data was removed,
  // not that nothing was downloaded.
  EXPECT_EQ(server.file_requests(), 1);
  const fs::path dir = shell.plugin->download_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(files_in(dir).empty());
}

TEST_F(UpdaterTest, PageCannotInstallOrReachPastTheSettings) {
  server.set_manifest(manifest("0.14.0", "bytes"));
  server.set_file("bytes");
  {
    // The shell lives in its own block, so it has ended before the shells with bad settings start.
    Shell shell(settings_for(server.manifest_url(), keys().public_base64()), options());
    auto found = shell.call("plugin:updater|check");
    ASSERT_TRUE(found.ok) << found.data;
    const auto rid = json::parse(found.data)["rid"];

    struct Case {
      const char* cmd;
      json args;
      std::string error_part;
    };
    const Case cases[] = {
        {"plugin:updater|install", {{"rid", rid}}, "plugin:updater|install"},
        {"plugin:updater|download_and_install",
         {{"rid", rid}, {"onEvent", "c"}},
         "plugin:updater|download_and_install"},
        {"plugin:updater|download",
         {{"rid", 99}, {"onEvent", "updater://download/99/1"}},
         "no checked update"},
        {"plugin:updater|download", {{"rid", rid}}, "invalid args `onEvent`"},
        {"plugin:updater|download", {{"rid", "1"}, {"onEvent", "c"}}, "invalid args `rid`"},
        // Progress records must never pass for the core's own events.
        {"plugin:updater|download",
         {{"rid", rid}, {"onEvent", "flow:vpn"}},
         "expected a channel updater://download/<id>, got \"flow:vpn\""},
        {"plugin:updater|download",
         {{"rid", rid}, {"onEvent", "vorlix:state-change"}},
         "invalid args `onEvent`"},
        {"plugin:updater|download",
         {{"rid", rid}, {"onEvent", "updater://download/"}},
         "invalid args `onEvent`"},
        {"plugin:updater|download",
         {{"rid", rid}, {"onEvent", "xupdater://download/1"}},
         "invalid args `onEvent`"},
    };
    for (const Case& c : cases) {
      auto reply = shell.call(c.cmd, c.args);
      ASSERT_FALSE(reply.ok) << c.cmd << " " << c.args;
      EXPECT_NE(reply.data.find(c.error_part), std::string::npos) << c.cmd << ": " << reply.data;
    }
    // The refusals come before any work: nothing was requested and the plug-in has no download
    // folder yet. After a failed verification, by contrast, the folder exists and is empty.
    EXPECT_EQ(server.file_requests(), 0);
    EXPECT_TRUE(shell.plugin->download_dir().empty());
  }

  // Settings the updater must not trust reach no server.
  const int before = server.manifest_requests();
  const std::string plain = "http://127.0.0.1:1/vorlix/latest.json";
  struct Bad {
    nlohmann::ordered_json settings;
    std::string error_part;
  };
  // The second entry names the real server with a bad key, so a check that fetched before looking
  // at the key would raise the manifest counter compared at the end.
  const Bad bad[] = {
      {settings_for(plain, keys().public_base64()), "not https"},
      {settings_for(server.manifest_url(), "not a key"), "public key"},
      {nullptr, "updater settings missing"},
  };
  for (const Bad& b : bad) {
    // Bad settings do not keep the program from starting; the error appears when the page asks for
    // a check.
    Shell shell(b.settings, options());
    auto reply = shell.call("plugin:updater|check");
    ASSERT_FALSE(reply.ok) << b.error_part;
    EXPECT_NE(reply.data.find(b.error_part), std::string::npos) << reply.data;
  }
  EXPECT_EQ(server.manifest_requests(), before);
}

}  // namespace
