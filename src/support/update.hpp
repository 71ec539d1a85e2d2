// The update installation. The update facility (shell/plugins/updater)
// finds the offered release and streams the installer into a private folder
// under the temporary folder while it checks its minisign signature (whose
// trusted comment must name the offered version); only a verified file is
// renamed to setup.exe beside its signature and handed, by path, to the VPN
// service, which checks the signature again against its own pinned key and
// installs. Once the service accepts, the program exits with code 0 and
// without the exit clean-up, so the installer can replace its files.
//
// The page follows a run on flow:update; vorlix:state-change also carries
// {"updateProgress":{"bytesDownloaded":…,"bytesTotal":…,["error":…,]
// "percent":…,"state":"downloading"|"installing"|"error"}} (keys sorted).
//
// Error texts (the phase of the update machine's error state in brackets):
//   "updater init: {e}", "update check: {e}"                         [check]
//   "download failed: {e}", "create temp dir {folder}: {e}",
//   "write installer {path}: {e}", "write sig {path}: {e}"            [download]
//   "vpn-service pipe connect: {e}", the service's refusal or
//   "service apply-update returned !ok without error"                 [apply]
//   "No update available" (the machine back to idle, nothing sent or written)
//   "update already in progress" (a second run while one goes on, or any run
//   after the service accepted one; changes nothing)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "shell/app.hpp"
#include "src/state/flow_state.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::support {

inline constexpr std::string_view kNoUpdate = "No update available";
inline constexpr std::string_view kAlreadyRunning = "update already in progress";
inline constexpr std::string_view kRefusedWithoutText =
    "service apply-update returned !ok without error";

// received / expected × 100, rounded half away from zero, at most 100; 0 while
// the expected size is unknown (0).
std::uint8_t download_percent(std::uint64_t received, std::uint64_t expected);

// The download progress of one run, fed by the facility's chunk callback.
class DownloadProgress {
 public:
  // Counts a chunk (and the announced size, when given); the percent to
  // report when it differs from the last one reported.
  std::optional<std::uint8_t> add(std::size_t length, std::optional<std::uint64_t> expected);
  std::uint64_t received() const { return received_; }
  std::uint64_t expected() const { return expected_; }

 private:
  std::uint64_t received_ = 0;
  std::uint64_t expected_ = 0;
  std::uint8_t last_percent_ = 0;
};

// What setup.exe.sig holds: the minisign document when the manifest's text
// (trimmed) is strict base64 of at least 18 bytes beginning with "untrusted
// comment:", else the text exactly as the manifest gave it.
std::string signature_file_content(std::string_view signature);

// The folder the installer folders go into: `configured` when set, else
// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_root(const std::filesystem::path& configured);

// The folder for one installer: "zarn-update-{version}" in `configured`;
// without one, in $TMPDIR or /tmp, which other users share, a new private
// folder "zarn-update-{version}-{pid}-" and six random characters, made here,
// so that nobody can take the name first (the process id tells a later start
// whose folder it is). Error: "create temp dir {}XXXXXX: {e}".
zv::Result<std::filesystem::path> installer_folder(const std::filesystem::path& configured,
                                                   const std::string& version);

// At start: the installer folders in `root` (temp_root) that runs of this
// user which have ended left, removed (a killed download's, a run that
// ended before handing its installer over). A complete installer
// (setup.exe beside setup.exe.sig) younger than kHandedOverKept stays: the
// service may still be installing it. The count removed.
inline constexpr std::chrono::minutes kHandedOverKept{60};
std::size_t sweep_installer_folders(const std::filesystem::path& root);

void emit_update_progress(const zv::shell::AppHandle& app, std::string_view state, unsigned percent,
                          std::uint64_t received, std::uint64_t expected,
                          const std::optional<std::string>& error);
// The update machine to error, and the error record.
void fail_update(const zv::shell::AppHandle& app, state::UpdatePhase phase,
                 const std::string& message);

// The update runs of one application, registered with Builder::manage: one
// at a time, since two would write the same folder and race for the service,
// and none once the service took an installer, since the program is then on
// its way out.
class UpdateRuns {
 public:
  UpdateRuns() = default;
  UpdateRuns(const UpdateRuns&) = delete;
  UpdateRuns& operator=(const UpdateRuns&) = delete;

  // True when no run holds the slot: it is the caller's until release().
  bool try_take() { return !running_.exchange(true); }
  void release() { running_.store(false); }

  // The folder of the download under way: removed with what it holds by
  // abandon() (the program ends before the service took the installer)
  // unless handed_over() came first.
  void downloading_into(std::filesystem::path folder);
  void handed_over();
  // At exit (not the updater's own exit): the unfinished download goes.
  void abandon();

 private:
  std::atomic<bool> running_{false};
  zv::Mutex m_;
  std::filesystem::path folder_ GUARDED_BY(m_);
};

// The whole run, in the slot of `runs`; null once the service has accepted
// and the exit is asked for.
zv::async::Task<zv::Result<state::OrderedJson>> install_update(zv::shell::AppHandle app,
                                                               std::shared_ptr<vpn::SharedVpn> vpn,
                                                               std::shared_ptr<UpdateRuns> runs);

}  // namespace vorlix::support
