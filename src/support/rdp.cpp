/*
 * Starts a remote-desktop client for a target address after checking it. launch_rdp tests the
 * address form, then the user's list, then the VPN state, and each refusal ends the call before
 * anything is written or started. An ordinary host is passed as an argument; a host on the brand's
 * list first gets a connection file from write_rdp_file, which a delayed task deletes later. The
 * process-wide state is the private folder that write_rdp_file remembers when it must work under a
 * shared directory.
 */
#include "src/support/rdp.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_safety.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "src/state/deployment.hpp"

namespace vorlix::support {

using namespace vorlix::state;
using namespace vorlix::auth;
using namespace vorlix::vpn;
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::commands::misc";

using zv::async::Task;

// The page's text as a log shows it: control characters escaped, so a
// target cannot forge lines of its own.
std::string loggable(std::string_view text) {
  std::string quoted = zv::text::debug_quote(text);
  // Drops the first and last character, which are the quotes debug_quote puts around the text.
  return quoted.substr(1, quoted.size() - 2);
}

std::filesystem::path env_dir(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value gives an empty path, which rdp_folder takes as a sign to try
  // the next place.
  return value && value[0] == '/' ? std::filesystem::path(value) : std::filesystem::path();
}

// The path is taken by value because the spawned task outlives its caller. The error_code overload
// keeps a file that is already gone from throwing.
Task<void> remove_later(std::filesystem::path path, zv::async::Duration after) {
  co_await zv::async::sleep_for(after);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The folder of this run's remote-desktop files under a shared one.
struct MadeFolder {
  zv::Mutex mutex;
  std::filesystem::path path GUARDED_BY(mutex);  // empty until made
};

}  // namespace

std::string RdpOptions::default_client() { return std::string(deployment::RDP_CLIENT); }

bool is_dotted_quad(std::string_view text) {
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    unsigned value = 0;
    // At most three digits are read, so value cannot exceed 999 or overflow. In "1234.1.1.1" the
    // loop stops before the 4, which is then not the expected dot.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    // Refusing leading zeros leaves one spelling per address, so comparing targets as text is
    // enough in launch_rdp. "0" itself passes, "01" does not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    // After the fourth number the text must end, which rejects "1.2.3.4.5" and trailing spaces.
    if (++parts == 4) return at == text.size();
    if (at >= text.size() || text[at] != '.') return false;
    ++at;
  }
}

std::string rdp_file_name(std::string_view host, long pid) {
  std::string dashed(host);
  for (char& c : dashed)
    if (c == '.') c = '-';
  return fmt::format("zez-{}-{}.rdp", dashed, pid);
}

std::string rdp_file_content(std::string_view host, std::string_view username) {
  return fmt::format(
      "full address:s:{}\r\nusername:s:{}\r\nprompt for credentials on client:i:1\r\n", host,
      username);
}

RdpFolder rdp_folder(const RdpOptions& options) {
  std::filesystem::path root = options.runtime_root;
  if (root.empty()) root = env_dir("XDG_RUNTIME_DIR");
  if (!root.empty()) return {root / "zarn-rdp", false};
  root = env_dir("TMPDIR");
  if (root.empty()) root = "/tmp";
  // With shared set, the path is only a name prefix; create_unique makes the actual folder from
  // it.
  return {root / "zarn-rdp-", true};
}

zv::Result<std::filesystem::path> write_rdp_file(std::string_view host, std::string_view username,
                                                 const RdpOptions& options) {
  const RdpFolder folder = rdp_folder(options);
  // Starts out as an error so that the shared branch creates a folder when none has been
  // remembered yet.
  zv::Result<zv::platform::PrivateDir> dir = zv::err("");
  if (!folder.shared) {
    dir = zv::platform::PrivateDir::open(folder.path);
  } else {
    // In a folder every user writes to, a fixed name could be taken first:
    // this run's own folder, made once under a name nobody can guess.
    static MadeFolder made;
    // Held while opening or creating, so that simultaneous launches agree on one folder instead of
    // each making its own.
    zv::MutexLock lock(made.mutex);
    if (!made.path.empty()) dir = zv::platform::PrivateDir::open(made.path);
    // Also reached when the remembered folder can no longer be opened; a new one then replaces it.
    if (!dir) {
      dir = zv::platform::PrivateDir::create_unique(folder.path);
      if (dir) made.path = dir->path();
    }
  }
  if (!dir)
    return zv::err(
        fmt::format("RDP temp dir create failed {}: {}", folder.path.string(), dir.error()));
  const std::string name = rdp_file_name(host, static_cast<long>(::getpid()));
  const std::filesystem::path path = dir->file(name);
  if (auto st = dir->write_file(name, rdp_file_content(host, username)); !st)
    return zv::err(fmt::format("RDP file write failed {}: {}", path.string(), st.error()));
  return path;
}

void remove_rdp_file_later(std::filesystem::path path, zv::async::Duration after,
                           const zv::async::Executor& ex) {
  zv::async::spawn(ex, remove_later(std::move(path), after));
}

Task<zv::Result<OrderedJson>> launch_rdp(std::shared_ptr<SharedAuth> auth,
                                         std::shared_ptr<SharedVpn> vpn,
                                         std::shared_ptr<const BrandConfig> brand,
                                         std::string target, RdpOptions options) {
  zv::log::info(kTarget, "[rdp] Launching RDP to {}", loggable(target));
  // From here on the target holds only digits and dots, which the plain log line, the file name
  // and the file's line format below rely on.
  if (!is_dotted_quad(target)) co_return zv::err("Invalid RDP target");

  bool allowed = false;
  {
    auto a = co_await auth->lock();
    // Without a signed-in user allowed stays false, so the target is refused.
    if (a->user)
      for (const auto& entry : a->user->rdpservers) allowed = allowed || entry == target;
  }
  if (!allowed) {
    zv::log::warn(kTarget, "[rdp] Target {} not in user's rdpservers claim", target);
    co_return zv::err("RDP target not authorized");
  }
  {
    // The auth lock was released with its scope, so the two locks are never held together here.
    auto v = co_await vpn->lock();
    if (v->state() != VpnState::Connected) co_return zv::err("VPN not connected");
  }

  bool zez = false;
  if (brand->rdp)
    for (const auto& host : brand->rdp->zezHosts) zez = zez || host == target;
  // The client's path goes into the text: a missing client is the usual cause.
  const auto launch_failed = [&](const std::string& e) {
    return zv::err(fmt::format("RDP launch failed: {}: {}", options.program, e));
  };
  if (!zez) {
    if (auto st = zv::platform::spawn_detached(options.program, {"/v:" + target}); !st)
      co_return launch_failed(st.error());
    co_return OrderedJson();
  }

  zv::log::info(kTarget, "[rdp] ZEZ host detected, launching xfreerdp with pre-filled username");
  // File work runs off the coroutine's thread. Capturing by reference works because this frame
  // stays suspended until the lambda has finished.
  auto written = co_await zv::async::run_blocking(
      [&] { return write_rdp_file(target, brand->rdp->zezUsername, options); });
  // Two layers of result: the outer one says whether the blocking job ran, the inner one whether
  // the file was written. The inner error already has its full text and is passed on unchanged.
  if (!written) co_return zv::err("RDP file write failed: " + written.error());
  if (!*written) co_return std::move(*written).take_error();
  const std::filesystem::path path = written->value();
  if (auto st = zv::platform::spawn_detached(options.program, {path.string()}); !st)
    co_return launch_failed(st.error());
  const zv::async::Executor ex = co_await boost::asio::this_coro::executor;
  // Scheduled only after the start succeeded, because the detached client reads the file on its
  // own time; the file lifetime counts from here.
  remove_rdp_file_later(path, options.file_lifetime, ex);
  co_return OrderedJson();
}

}  // namespace vorlix::support
