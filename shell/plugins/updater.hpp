// The update facility and the "updater" plug-in on top of it.
//
// The facility reads the release manifest from the configured https
// addresses, offers an update when the manifest's version is higher than the
// program's, downloads the installer over https and checks its minisign
// signature with the configured public key before anything may use it.
//
// Release manifest (JSON, read strictly):
//   {"version": "0.14.0", "notes": "...", "pub_date": "2026-03-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../setup.bin",
//                                   "signature": "<base64 of the .minisig file>"}}}
// `notes` and `pub_date` may be missing or null; `pub_date` is an RFC 3339
// date-time. Only the entry of the running build's platform is used.
//
// The page reaches the plug-in as "plugin:updater|check" (answers null or the
// update record) and "plugin:updater|download" {rid, onEvent} (progress
// events on the channel onEvent, answers once the file is verified; see
// shell/page/PROTOCOL.md). Installing goes through the program's own command,
// which uses the facility directly:
//
//   auto updater = zv::shell::plugins::obtain_updater(app);   // "updater init"
//   auto offer = updater->check();                             // blocking
//   Status st = updater->download_to(**offer, fd, on_chunk, on_done);  // verified file
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace zv::shell::plugins {

// The plug-in's settings ("updater" in ShellConfig::plugin_settings).
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release-manifest addresses, tried in order
  std::string pubkey;                  // minisign public key: the file or base64 of it
};

Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& value);

// The manifest's platform key of this build, e.g. "linux-x86_64".
std::string default_update_target();

struct UpdaterOptions {
  std::string target = default_update_target();
  // Parent of the plug-in's private download folder; empty: $TMPDIR or /tmp.
  std::filesystem::path download_root;
  // Tests only: PEM certificates trusted besides the system's roots.
  std::string extra_ca_pem;
  // A release server that does not answer must not hold an update for ever:
  // this long to connect, and a transfer that receives nothing for
  // stall_timeout fails. A slow but steady download has no limit.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  // The manifest is small and read at every start: this long in all.
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds(30);
  // The largest installer taken; a longer body ends the download.
  std::uint64_t max_installer_size = 512ull * 1024 * 1024;
};

// The most a release manifest may hold.
inline constexpr std::size_t kManifestLimit = 64 * 1024;

// The release manifest as read from its text: strict JSON (no duplicate
// keys, no trailing characters), a semantic version, an RFC 3339 pub_date.
// The error is the reader's description of the first fault.
struct ReleaseManifest {
  struct PlatformEntry {
    std::string url;
    std::string signature;
  };
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::vector<std::pair<std::string, PlatformEntry>> platforms;  // document order
};
Result<ReleaseManifest> read_release_manifest(std::string_view text);

// Whether a signature's trusted comment names this release: among its
// blank-separated words are exactly `version` and exactly `target`, as the
// release's signing step writes it ("zarn-vorlix 0.14.0 linux-x86_64").
bool names_release(std::string_view trusted_comment, std::string_view version,
                   std::string_view target);

// An update the manifest offers.
struct Update {
  std::string current_version;  // the running program's
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;
  std::string url;          // of the installer (https)
  std::string signature;    // as the manifest gives it: base64 of the .minisig file
  nlohmann::json raw_json;  // the whole manifest
};

// Called once per received piece of the installer, with its length and the
// size announced by Content-Length (absent when not a decimal number).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Called once after the last piece, before the signature is checked.
using DoneCallback = std::function<void()>;

// The facility. Every operation blocks; run it on the blocking pool.
class Updater {
 public:
  // Fails on settings without an endpoint, with an address that is not
  // https, with a key that does not read, or a version that is not semver.
  static Result<Updater> build(UpdaterSettings settings, std::string current_version,
                               UpdaterOptions options = {});

  // The offered update, or nothing when the manifest's version is not higher
  // than the program's. Each address is tried in turn until one gives a
  // valid manifest; otherwise the last address's error.
  Result<std::optional<Update>> check() const;

  // Downloads the installer into `fd` (a new, empty file open for reading
  // and writing) and checks it in the same pass: the signature's trusted
  // comment must name the offered version and this build's target (checked
  // before anything is fetched), the body may hold neither more than
  // max_installer_size nor more than its Content-Length announced, and the
  // signature must cover what was written (a prehashed signature as the
  // pieces arrive; a legacy one over the written file, mapped, not copied).
  // Nothing of the body is kept in memory. On failure the caller removes the
  // file, which must never be used unchecked.
  Status download_to(const Update& update, int fd, const ChunkCallback& on_chunk = {},
                     const DoneCallback& on_done = {}) const;

  const UpdaterOptions& options() const;

  struct Impl;

 private:
  explicit Updater(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The facility with the application's updater settings and version, and the
// options of the registered plug-in (the defaults when none is registered).
Result<Updater> obtain_updater(const AppHandle& app);

// Checks and downloads run as tasks on `ex`, the async runtime's, with the
// facility's blocking work on its pool.
class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(async::Executor ex, UpdaterOptions options = {});
  ~UpdaterPlugin() override;

  std::string_view name() const override { return "updater"; }
  // Sweeps the download folders that runs which have ended left.
  Status setup(const AppHandle& app) override;
  bool on_command(std::string_view command, Invoke& call) override;

  const UpdaterOptions& options() const;

  // The private folder of this run's downloads (empty until the first one).
  std::filesystem::path download_dir() const;

  struct Shared;

 private:
  void check(Invoke& call);
  void download(Invoke& call);
  async::Executor ex_;
  std::shared_ptr<Shared> shared_;
};

std::unique_ptr<Plugin> updater(async::Executor ex, UpdaterOptions options = {});

}  // namespace zv::shell::plugins
