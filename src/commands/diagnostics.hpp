// The support screen's commands, and the records the page hands to them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_strict.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/commands/args.hpp"
#include "src/support/diagnostics.hpp"
#include "src/support/health.hpp"
#include "src/vpn/public_address.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::commands {

// Which log or folder open_log_path opens.
enum class LogFileKind { AppLog, InstallLog, WebView2Cache, InstallDir, LogFolder };
// From "appLog", "installLog", "webView2Cache", "installDir", "logFolder".
const zv::json::Reader<LogFileKind>& log_file_kind_reader();

// [label, address]: one address the support screen wants probed.
using HealthTarget = support::HealthTarget;
const zv::json::Reader<std::vector<HealthTarget>>& health_targets_reader();

// One probe's result, also handed back by the page for the archive.
using HealthCheck = support::HealthCheck;
// Objects with label, url, ok (required) and statusCode, latencyMs, error
// (missing or null: absent), or arrays of the six values; a repeated key fails.
const zv::json::Reader<std::vector<HealthCheck>>& health_checks_reader();

zv::async::Task<CommandResult> get_app_info(zv::shell::AppHandle app);
// The support commands read the settings they are handed, a copy taken as
// the command starts.
zv::async::Task<CommandResult> get_client_info(std::shared_ptr<vpn::SharedWanIp> wan_ip,
                                               support::SupportSettings settings);
zv::async::Task<CommandResult> get_auth_diag(std::shared_ptr<auth::SharedAuth> auth);
zv::async::Task<CommandResult> get_vpn_diag(support::SupportSettings settings);
zv::async::Task<CommandResult> get_log_paths(zv::shell::AppHandle app,
                                             support::SupportSettings settings);
zv::async::Task<CommandResult> open_log_path(zv::shell::AppHandle app, LogFileKind kind,
                                             support::SupportSettings settings);
zv::async::Task<CommandResult> open_event_viewer(support::SupportSettings settings);
// `max_count` as the page sent it (50 when it sent none).
zv::async::Task<CommandResult> read_service_events(std::uint32_t max_count,
                                                   support::SupportSettings settings);
zv::async::Task<CommandResult> run_health_checks(
    std::shared_ptr<const support::HealthClient> client, std::vector<HealthTarget> targets);
zv::async::Task<CommandResult> create_diagnostics_bundle(zv::shell::AppHandle app,
                                                         std::vector<HealthCheck> health_results,
                                                         support::SupportSettings settings);
zv::async::Task<CommandResult> security_snapshot(std::shared_ptr<auth::SharedAuth> auth,
                                                 std::shared_ptr<vpn::SharedVpn> vpn);

}  // namespace vorlix::commands
