// The diagnostics archive: a zip on the user's desktop whose every entry is
// encrypted (WinZip AES-256) under a 20-character password made for this one
// archive and returned once. The password is never logged, stored or
// written into the archive.
//
// Entries, in order: app_info.json, client_info.json, vpn_diag.json,
// health_checks.json (pretty JSON), logs/app.log and logs/install.log (left
// out when missing), logs/service_events.log (left out when the journal
// cannot be read). Every entry: Deflate level 6, AES-256 (AE-2), dated
// 1980-01-01 00:00:00, mode 0100644; no comment, no Zip64.
//
// The archive is built in memory and written as one new 0600 file renamed
// over "zarn-diag-{UTC %Y%m%d-%H%M%S}.zip", so a failure leaves no file
// behind. Calls are serialised, so the file on disk always opens with the
// password of the call that wrote it last.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "src/support/diagnostics.hpp"
#include "src/support/health.hpp"

namespace vorlix::support {

// Each byte b becomes position b mod 62 of "A-Z a-z 0-9".
std::string random_alnum(std::string_view bytes);
// `length` characters; bytes from 248 up are drawn again, so every
// character is equally likely.
zv::Result<std::string> make_password(
    std::size_t length, const std::function<zv::Result<std::string>(std::size_t)>& random_bytes);

// The desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs in the config folder
// ($XDG_CONFIG_HOME or $HOME/.config), else $HOME/Desktop.
std::filesystem::path desktop_dir(const std::string& home);

struct DiagnosticsBundle {
  std::string path;
  std::string password;
};

struct ArchiveOptions {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  std::function<zv::Result<std::string>(std::size_t)> random_bytes;  // default: the system's
};

// Blocking.
zv::Result<DiagnosticsBundle> write_diagnostics_zip(const zv::shell::AppHandle& app,
                                                    const std::vector<HealthCheck>& rows,
                                                    const SupportSettings& settings,
                                                    const ArchiveOptions& options = {});

}  // namespace vorlix::support
