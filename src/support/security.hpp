// The support screen's security panel and sign-in card: what the client
// knows about its sign-in, its DPoP key, the VPN and its lease, and digests
// of the running program file and of the page's security policy. Both
// commands only read, and never fail: a missing fact is null, false, "" or
// "unknown".
//
// security_snapshot, keys in this order:
//   loginMode "pkce", clientId, acrCurrent (0..255 or null), tokenExpiresIn
//   (whole seconds, negative once passed, or null), refreshRotationEnabled
//   true, dpopActive true, dpopKeyThumbprint ("" when none can be made),
//   dpopMode "fail-closed", vpnState, leaseId (or null), serviceHeartbeatOk,
//   binaryHash (64 hex digits or "unknown"), buildId (10 digits), cspDigest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "src/auth/auth.hpp"
#include "src/state/flow_state.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::support {

// The SHA-256 of a file as 64 lowercase hex digits, or "unknown" when it
// cannot be read; worked out on the first get() and kept, "unknown" included.
// Overlapping first calls share the one computation.
class FileHashCell {
 public:
  explicit FileHashCell(std::filesystem::path path) : path_(std::move(path)) {}
  zv::async::Task<std::string> get();

 private:
  std::filesystem::path path_;
  zv::async::AsyncMutex mutex_;
  std::optional<std::string> value_;  // guarded by mutex_
};

// The running program's cell (/proc/self/exe).
FileHashCell& executable_hash_cell();

// Streams the file through SHA-256 (blocking).
std::string file_sha256_hex(const std::filesystem::path& path);

// The build instant as ten decimal digits.
std::string build_id();
// SHA-256 of the production content security policy, in hex.
std::string csp_digest();

// floor(expiry_ms / 1000) − now_s.
std::int64_t seconds_until(std::uint64_t expiry_ms, std::int64_t now_s);

zv::async::Task<state::OrderedJson> security_snapshot(
    std::shared_ptr<auth::SharedAuth> auth, std::shared_ptr<vpn::SharedVpn> vpn,
    FileHashCell& binary = executable_hash_cell());

zv::async::Task<state::OrderedJson> auth_diag(std::shared_ptr<auth::SharedAuth> auth);

}  // namespace vorlix::support
