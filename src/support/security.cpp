/*
 * Collects login, VPN and build facts into JSON for the support screen. security_snapshot copies
 * what it needs from the auth state and then the VPN state, each under its own short lock, and
 * only afterwards waits for the service client and the file hash. The executable's hash is
 * computed on first request and kept in one process-wide cell. auth_diag likewise builds its
 * record under the lock and converts it afterwards.
 */
#include "src/support/security.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "build_info.hpp"
#include "src/auth/dpop.hpp"
#include "src/context/app_context.hpp"
#include "src/pipe/vpn_ipc.hpp"

namespace vorlix::support {

using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::auth;
using namespace vorlix::vpn;

using zv::async::Task;

std::string file_sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  zv::crypto::Sha256 hash;
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; it is neither an error nor the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    hash.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // A read error part way through gives "unknown", never the hash of the part read so far.
  return ok ? zv::crypto::to_hex(hash.finish()) : "unknown";
}

Task<std::string> FileHashCell::get() {
  // The lock is held across the wait for the hash, so callers arriving meanwhile wait and then
  // reuse the value. "unknown" is stored as well, so a failure is not tried again.
  auto guard = co_await mutex_.lock();
  if (!value_) {
    auto path = path_;
    auto hashed = co_await zv::async::run_blocking([&path] { return file_sha256_hex(path); });
    value_ = hashed ? std::move(*hashed) : std::string("unknown");
  }
  co_return *value_;
}

FileHashCell& executable_hash_cell() {
  // On Linux this link leads to the image of the running process, even if the file at its original
  // path has since been replaced.
  static FileHashCell cell("/proc/self/exe");
  return cell;
}

// Padded with zeros to at least ten digits, so 42 would read "0000000042".
std::string build_id() { return fmt::format("{:010}", build_info::BUILD_INSTANT); }

std::string csp_digest() { return zv::crypto::to_hex(zv::crypto::sha256(context::PRODUCTION_CSP)); }

std::int64_t seconds_until(std::uint64_t expiry_ms, std::int64_t now_s) {
  // Milliseconds are cut to whole seconds first: expiry 1700000060999 at second 1700000000 gives
  // 60. An expiry in the past gives a negative number.
  return static_cast<std::int64_t>(expiry_ms / 1000) - now_s;
}

Task<OrderedJson> security_snapshot(std::shared_ptr<SharedAuth> auth,
                                    std::shared_ptr<SharedVpn> vpn, FileHashCell& binary) {
  std::string client_id;
  std::optional<std::uint8_t> acr;
  std::optional<std::int64_t> expires_in;
  {
    auto a = co_await auth->lock();
    client_id = a->keycloak.clientId;
    acr = current_acr(a);
    if (a->expires_at) {
      const auto now = std::chrono::floor<std::chrono::seconds>(a->clocks.wall());
      expires_in = seconds_until(*a->expires_at, now.time_since_epoch().count());
    }
  }
  std::string vpn_state;
  std::shared_ptr<VpnIpcClient> ipc;
  {
    auto v = co_await vpn->lock();
    vpn_state = vpn_state_name(v->state());
    // Copying the shared pointer keeps the client alive after the lock is released, so the waits
    // below do not block other users of the VPN state.
    ipc = v->ipc;
  }
  const std::optional<std::string> lease = co_await ipc->current_lease_id();
  const bool heartbeat = co_await ipc->heartbeat_alive();
  auto thumbprint = dpop_jwk_thumbprint();
  const std::string binary_hash = co_await binary.get();

  OrderedJson out = OrderedJson::object();
  out["loginMode"] = "pkce";
  out["clientId"] = client_id;
  out["acrCurrent"] = acr ? OrderedJson(*acr) : OrderedJson();
  out["tokenExpiresIn"] = expires_in ? OrderedJson(*expires_in) : OrderedJson();
  out["refreshRotationEnabled"] = true;
  out["dpopActive"] = true;
  // A missing thumbprint becomes an empty string, while the other absent values here become null.
  out["dpopKeyThumbprint"] = thumbprint ? *thumbprint : std::string();
  out["dpopMode"] = "fail-closed";
  out["vpnState"] = vpn_state;
  out["leaseId"] = lease ? OrderedJson(*lease) : OrderedJson();
  out["serviceHeartbeatOk"] = heartbeat;
  out["binaryHash"] = binary_hash;
  out["buildId"] = build_id();
  out["cspDigest"] = csp_digest();
  co_return out;
}

Task<OrderedJson> auth_diag(std::shared_ptr<SharedAuth> auth) {
  AuthDiag diag;
  {
    auto a = co_await auth->lock();
    diag = build_auth_diag(a);
  }
  OrderedJson out;
  to_json(out, diag);
  co_return out;
}

}  // namespace vorlix::support
