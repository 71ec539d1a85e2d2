/*
 * Carries one update from the check to handing the installer to the VPN service, as a coroutine
 * that runs its blocking steps elsewhere and keeps the locals alive in its frame. A failed stage
 * goes through one helper, which moves the update machine to error and tells the page before the
 * error is returned. UpdateRuns is shared with the exit path: its flag admits a single run, and
 * its folder says what an early exit must delete. Folder names made here are parsed again by the
 * sweep, so both must agree.
 */
#include "src/support/update.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/base64url.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/private_files.hpp"
#include "shell/plugins/updater.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "src/state/flow.hpp"

namespace vorlix::support {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::vpn;
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::update";
// The sweep recognises a complete installer by these two names, so they must stay the ones
// install_update writes.
constexpr std::string_view kInstallerName = "setup.exe";
constexpr std::string_view kSignatureName = "setup.exe.sig";
constexpr std::string_view kSignaturePrefix = "untrusted comment:";

using zv::async::Task;
namespace uf = update_flow;

// Ties the slot in UpdateRuns to a scope: install_update holds it in its coroutine frame, so each
// co_return gives the slot back by itself unless keep() was called.
class RunSlot {
 public:
  explicit RunSlot(UpdateRuns& runs) : runs_(runs), held_(runs.try_take()) {}
  ~RunSlot() {
    // A refused run holds nothing; releasing regardless would free the slot of the run still under
    // way.
    if (held_ && !kept_) runs_.release();
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  bool held() const { return held_; }
  // After the service took the installer the program is on its way out:
  // no later run may start.
  void keep() { kept_ = true; }

 private:
  UpdateRuns& runs_;
  bool held_;
  bool kept_ = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

zv::Result<OrderedJson> failed(const zv::shell::AppHandle& app, UpdatePhase phase,
                               std::string message, zv::Code code = zv::Code::Other) {
  fail_update(app, phase, message);
  return zv::err(std::move(message), code);
}

}  // namespace

std::uint8_t download_percent(std::uint64_t received, std::uint64_t expected) {
  if (expected == 0) return 0;
  const double share = static_cast<double>(received) / static_cast<double>(expected) * 100.0;
  const double rounded = std::round(share);  // halves away from zero
  // The cap comes before the cast because more bytes than announced could give a value that eight
  // bits cannot hold. 1 of 8 bytes is 12.5 and gives 13.
  return rounded >= 100.0 ? 100 : static_cast<std::uint8_t>(rounded);
}

std::optional<std::uint8_t> DownloadProgress::add(std::size_t length,
                                                  std::optional<std::uint64_t> expected) {
  received_ += length;
  if (expected) expected_ = *expected;
  const std::uint8_t percent = download_percent(received_, expected_);
  // While the announced size stays the same, this limits the page to one event per percent,
  // however small the chunks. The last value starts at 0, so a first 0 is not reported;
  // install_update has sent that one itself.
  if (percent == last_percent_) return std::nullopt;
  last_percent_ = percent;
  return percent;
}

std::string signature_file_content(std::string_view signature) {
  auto decoded = zv::base64_decode(trim(signature));
  // Text that is not base64, or that decodes to something else, falls through untouched. The 18 is
  // the length of the prefix itself.
  if (decoded && decoded->size() >= 18 && decoded->starts_with(kSignaturePrefix))
    return std::move(*decoded);
  return std::string(signature);
}

std::filesystem::path temp_root(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && tmp[0] == '/') return tmp;
  return "/tmp";
}

zv::Result<std::filesystem::path> installer_folder(const std::filesystem::path& configured,
                                                   const std::string& version) {
  const std::string name = "zarn-update-" + version;
  // A configured root gives a fixed name per version, and nothing is created here. A retry
  // therefore meets the same path, which downloading_into allows for.
  if (!configured.empty()) return configured / name;
  const std::filesystem::path prefix =
      temp_root(configured) / fmt::format("{}-{}-", name, ::getpid());
  auto dir = zv::platform::PrivateDir::create_unique(prefix);
  if (!dir)
    return zv::err(fmt::format("create temp dir {}XXXXXX: {}", prefix.string(), dir.error()));
  return dir->path();
}

namespace {

// "zarn-update-{version}-{pid}-XXXXXX": the pid, read from the end, since a
// version may hold dashes.
std::optional<long> installer_folder_run(std::string_view name) {
  constexpr std::string_view kPrefix = "zarn-update-";
  // Ten is the least that can follow the prefix: one character each for version, dash, pid and
  // dash, then six random ones.
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 10) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  // In zarn-update-1.2-rc-345-AbCdEf the seventh character from the end is a dash; cutting seven
  // leaves 1.2-rc-345, whose last dash gives 345.
  if (rest[rest.size() - 7] != '-') return std::nullopt;
  rest.remove_suffix(7);
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view digits = rest.substr(dash + 1);
  // Up to 18 digits fit a 64-bit long, so stol cannot fail on range.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stol(std::string(digits));
}

}  // namespace

std::size_t sweep_installer_folders(const std::filesystem::path& root) {
  const auto kept = [](const std::filesystem::path& folder) {
    std::error_code ec;
    const auto installer = folder / kInstallerName;
    // symlink_status does not follow links, so a symbolic link under either name counts as no
    // installer, just as a missing file does.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(installer, ec)) ||
        !std::filesystem::is_regular_file(
            std::filesystem::symlink_status(folder / kSignatureName, ec)))
      return false;
    const auto written = std::filesystem::last_write_time(installer, ec);
    // An unreadable time means not kept; a time in the future gives a negative age and is kept.
    return !ec && std::filesystem::file_time_type::clock::now() - written < kHandedOverKept;
  };
  const std::size_t removed = zv::platform::sweep_ended_runs(root, installer_folder_run, kept);
  if (removed > 0)
    zv::log::info(kTarget, "[updater] removed {} installer folder(s) of runs that ended", removed);
  return removed;
}

void UpdateRuns::downloading_into(std::filesystem::path folder) {
  std::filesystem::path earlier;
  {
    // Only the paths change hands under the lock; the deletion comes after it, so abandon() does
    // not wait for a slow disk.
    zv::MutexLock lock(m_);
    earlier = std::exchange(folder_, std::move(folder));
    // A retry of the same version under a configured root names the same folder; deleting it would
    // take away the one about to be filled.
    if (earlier == folder_) earlier.clear();
  }
  // A run that failed left its folder for the exit to take; a new one
  // takes it now.
  std::error_code ec;
  if (!earlier.empty()) std::filesystem::remove_all(earlier, ec);
}

void UpdateRuns::handed_over() {
  zv::MutexLock lock(m_);
  folder_.clear();
}

void UpdateRuns::abandon() {
  std::filesystem::path folder;
  {
    zv::MutexLock lock(m_);
    folder.swap(folder_);
  }
  if (folder.empty()) return;
  // The download's own thread may still write: its file is gone with the
  // folder, and what it writes goes nowhere.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  zv::log::info(kTarget, "[updater] unfinished download removed at exit");
}

void emit_update_progress(const zv::shell::AppHandle& app, std::string_view state, unsigned percent,
                          std::uint64_t received, std::uint64_t expected,
                          const std::optional<std::string>& error) {
  nlohmann::json record = {{"state", state},
                           {"percent", percent},
                           {"bytesDownloaded", received},
                           {"bytesTotal", expected}};
  if (error) record["error"] = *error;
  nlohmann::json payload = {{"updateProgress", std::move(record)}};
  app.emit("vorlix:state-change", payload);
}

void fail_update(const zv::shell::AppHandle& app, UpdatePhase phase, const std::string& message) {
  flow::orchestrator(app)->transition_update(uf::Error{phase, message});
  emit_update_progress(app, "error", 0, 0, 0, message);
}

Task<zv::Result<OrderedJson>> install_update(zv::shell::AppHandle app,
                                             std::shared_ptr<SharedVpn> vpn,
                                             std::shared_ptr<UpdateRuns> runs) {
  RunSlot slot(*runs);
  if (!slot.held()) co_return zv::err(std::string(kAlreadyRunning));
  zv::log::info(kTarget, "[updater] install_update (service-delegated) requested");
  std::shared_ptr<FlowOrchestrator> flow = flow::orchestrator(app);
  FlowOrchestrator& machine = *flow;
  machine.transition_update(uf::Checking{});

  auto obtained = zv::shell::plugins::obtain_updater(app);
  if (!obtained) co_return failed(app, UpdatePhase::Check, "updater init: " + obtained.error());
  const zv::shell::plugins::Updater updater = std::move(*obtained);

  // The result is nested: the outer layer fails with the blocking call, the next with the check
  // itself, and the innermost is empty when no update is offered.
  auto checked = co_await zv::async::run_blocking([&updater] { return updater.check(); });
  if (!checked) co_return failed(app, UpdatePhase::Check, "update check: " + checked.error());
  if (!*checked) co_return failed(app, UpdatePhase::Check, "update check: " + checked->error());
  if (!checked->value()) {
    machine.transition_update(uf::Idle{});
    co_return zv::err(std::string(kNoUpdate));
  }
  const zv::shell::plugins::Update offer = std::move(*checked->value());
  const std::string& version = offer.version;

  zv::log::info(kTarget, "[updater] target version = {}", version);
  machine.transition_update(uf::Available{version, offer.notes.value_or("")});
  machine.transition_update(uf::Downloading{0, version});
  emit_update_progress(app, "downloading", 0, 0, 0, std::nullopt);

  // The installer goes straight into its private folder under a hidden
  // name, checked as it arrives; only a verified file is renamed to
  // setup.exe.
  auto made = installer_folder(updater.options().download_root, version);
  if (!made) co_return failed(app, UpdatePhase::Download, made.error());
  const std::filesystem::path folder = std::move(*made);
  // Registered before the folder is opened or filled, so an exit at a later moment before the
  // hand-over finds it.
  runs->downloading_into(folder);
  const std::string installer_path = (folder / kInstallerName).string();
  auto opened = co_await zv::async::run_blocking(
      [&folder] { return zv::platform::PrivateDir::open(folder); });
  if (!opened || !*opened) {
    const std::string e = opened ? opened->error() : opened.error();
    co_return failed(app, UpdatePhase::Download, "create temp dir " + folder.string() + ": " + e);
  }
  const zv::platform::PrivateDir dir = std::move(*opened).value();
  auto begun = dir.begin_file(kInstallerName);
  if (!begun)
    co_return failed(app, UpdatePhase::Download,
                     "write installer " + installer_path + ": " + begun.error());
  std::optional<zv::platform::PrivateDir::NewFile> file;
  file.emplace(std::move(begun).value());

  // The callbacks run on the download's own thread, one after another, so
  // the progress needs no lock.
  DownloadProgress progress;
  // Capturing by reference holds because the coroutine waits at the download below while the
  // callbacks run, and reads progress only after that.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> expected) {
    const auto percent = progress.add(length, expected);
    if (!percent) return;
    machine.transition_update(uf::Downloading{*percent, version});
    emit_update_progress(app, "downloading", *percent, progress.received(), progress.expected(),
                         std::nullopt);
  };
  auto on_done = [] {
    zv::log::info(kTarget, "[updater] download complete, verifying signature…");
  };
  const int fd = file->fd();
  auto downloaded = co_await zv::async::run_blocking(
      [&] { return updater.download_to(offer, fd, on_chunk, on_done); });
  if (!downloaded || !*downloaded) {
    const std::string message =
        "download failed: " + (downloaded ? downloaded->error() : downloaded.error());
    zv::log::warn(kTarget, "[updater] {}", message);
    // The unfinished file has to go first, since rmdir removes only an empty folder.
    file.reset();
    ::rmdir(folder.c_str());  // a folder only this run filled: nothing is left of it
    co_return failed(app, UpdatePhase::Download, message);
  }

  const std::uint64_t size = progress.received();
  machine.transition_update(uf::Ready{version});
  emit_update_progress(app, "installing", 100, size, size, std::nullopt);
  machine.transition_update(uf::Applying{});

  // Failures from here on leave the folder and its contents behind. It stays registered, so
  // abandon() or a later run with a different folder removes it.
  if (auto st = file->commit(); !st)
    co_return failed(app, UpdatePhase::Download,
                     "write installer " + installer_path + ": " + st.error());
  const std::string signature = signature_file_content(offer.signature);
  auto sig_written =
      co_await zv::async::run_blocking([&] { return dir.write_file(kSignatureName, signature); });
  if (!sig_written || !*sig_written) {
    const std::string e = sig_written ? sig_written->error() : sig_written.error();
    co_return failed(app, UpdatePhase::Download,
                     "write sig " + (folder / kSignatureName).string() + ": " + e);
  }
  const std::string installer = zv::text::utf8_lossy(installer_path);
  zv::log::info(kTarget, "[updater] installer written to {} ({} bytes)", installer, size);

  std::shared_ptr<VpnIpcClient> ipc;
  {
    // The lock covers just the copy of the shared pointer. Connecting and waiting for the
    // service's answer happen without it, so other users of the VPN state are not held up.
    auto locked = co_await vpn->lock();
    ipc = locked->ipc;
  }
  if (!co_await ipc->is_connected()) {
    auto opened = co_await ipc->connect_pipe();
    if (!opened)
      co_return failed(app, UpdatePhase::Apply, "vpn-service pipe connect: " + opened.error());
  }
  auto reply = co_await ipc->apply_update(installer, version);
  if (reply) {
    zv::log::info(kTarget,
                  "[updater] service accepted installer — exiting for the installer to take over");
    // keep() stops the slot's destructor from admitting another run. handed_over() comes before
    // the exit request, so that abandon() can no longer delete the installer the service is about
    // to use.
    slot.keep();
    runs->handed_over();  // the service's from here on
    app.exit_for_update(0);
    co_return OrderedJson();
  }
  std::string message = reply.failure().text_or(kRefusedWithoutText);
  zv::log::warn(kTarget, "[updater] service rejected apply-update: {}", message);
  // The service's own code is passed on here, where the other failures keep the default
  // Code::Other.
  co_return failed(app, UpdatePhase::Apply, std::move(message), reply.code());
}

}  // namespace vorlix::support
