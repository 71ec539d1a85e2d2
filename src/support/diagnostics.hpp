// The support screen's facts: the program (AppInfo), this computer
// (SystemInfo, ClientInfo), the VPN service and its adapter (VpnDiag), and
// where the logs lie (LogPaths), plus opening a log or folder.
//
// Collectors never fail: a fact they cannot find becomes "unknown", null, an
// empty list or false. Facts come from the system directly
// (platform/system_facts.hpp) and from `systemctl show` for the service;
// every child process has a time limit. Nothing here logs.
//
// The programs, files and limits used are the build's settings, held per
// application (SupportSettingsCell); tests point theirs at stand-ins.
//
// Returns in src/support: what can fail gives zv::Result<T> (zv::Status
// without a value), inside zv::async::Task when it waits; collectors that
// never fail give their value.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "platform/system_facts.hpp"
#include "shell/app.hpp"

namespace vorlix::support {

// The VPN service's name in the journal (syslog identifier).
inline constexpr std::string_view kServiceIdentifier = "ZAZERADIvureri";

struct SupportSettings {
  std::string systemctl = "/usr/bin/systemctl";
  std::string journalctl;  // build setting
  std::string log_viewer;  // build setting: the desktop's log viewer
  std::string gdbus = "/usr/bin/gdbus";
  std::string service_unit;    // build setting
  std::string adapter_device;  // build setting: the tunnel's network device
  std::string install_log;     // build setting
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path route_table = "/proc/net/route";
  std::filesystem::path sys_class_net = "/sys/class/net";
  // Every child process is killed after this long.
  std::chrono::milliseconds child_time_limit{10'000};
  std::function<std::vector<zv::platform::InterfaceAddress>()> ipv4_addresses =
      zv::platform::ipv4_addresses;
  // The version the shell's web engine reports (none without one).
  std::function<std::optional<std::string>()> webview_version;

  static SupportSettings defaults();
};

// The settings of one application's support commands, registered with
// Builder::manage. A command takes a copy when it starts; a replacement
// counts from the next command on.
class SupportSettingsCell {
 public:
  explicit SupportSettingsCell(SupportSettings settings = SupportSettings::defaults());
  SupportSettings get() const;
  void set(SupportSettings settings);

 private:
  mutable zv::Mutex mutex_;
  SupportSettings settings_ GUARDED_BY(mutex_);
};

struct AppInfo {
  std::string app_version;
  std::string git_commit;
  std::string build_date;
  std::string shell_version;
  std::string install_dir;
};

struct SystemInfo {
  std::string os_name;
  std::string os_version;
  std::optional<std::string> os_edition;
  std::string arch;
  std::string hostname;
  std::string username;
  std::optional<std::string> webview2_version;
  std::optional<std::string> local_ip;
  std::vector<std::string> all_ipv4;
};

struct VpnDiag {
  std::string service_state;
  std::optional<std::uint32_t> service_pid;
  std::optional<std::string> service_binary_path;
  bool wintun_adapter_present = false;
  std::optional<std::string> wintun_adapter_status;
};

struct LogPaths {
  std::string app_log;
  std::string install_log;
  std::string service_event_log;
  std::string webview2_cache;
  std::string install_dir;
};

// Records in field order, absent values as null.
nlohmann::ordered_json to_json(const AppInfo& info);
nlohmann::ordered_json to_json(const SystemInfo& info);
// SystemInfo's keys, then wanIp (null when `wan_ip` is empty).
nlohmann::ordered_json client_info_json(const SystemInfo& info, const std::string& wan_ip);
nlohmann::ordered_json to_json(const VpnDiag& diag);
nlohmann::ordered_json to_json(const LogPaths& paths);

// "%Y-%m-%d %H:%M UTC" of seconds since the epoch; "unknown" when out of range.
std::string format_build_date(std::int64_t seconds);

AppInfo collect_app_info(const zv::shell::AppHandle& app);
SystemInfo collect_client_info(const SupportSettings& settings);
VpnDiag collect_vpn_diag(const SupportSettings& settings);

// `systemctl show -p LoadState,ActiveState,MainPID,ExecStart` as read when
// it succeeded; a failed query reads as "Unknown" with nothing else.
struct ServiceFacts {
  std::string state;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> binary_path;
};
ServiceFacts read_systemctl_show(std::string_view output);

// Log paths.
enum class LogKind { AppLog, InstallLog, WebView2Cache, InstallDir, LogFolder };
LogPaths collect_log_paths(const zv::shell::AppHandle& app, const SupportSettings& settings);
std::string resolve_log_path(const LogPaths& paths, LogKind kind);

// Blocking. Opens a folder, or shows a file selected in its folder. Errors:
// "Pfad existiert nicht: {p}" (also for any relative path, which is never
// looked up), "open failed: {e}", "reveal failed: {e}".
zv::Status open_log_path(const zv::shell::AppHandle& app, const SupportSettings& settings,
                         const std::string& path);
// Blocking. Asks the file manager to show the file selected; when that
// fails, opens its folder. The error is the folder opener's.
zv::Status reveal_file(const zv::shell::AppHandle& app, const SupportSettings& settings,
                       const std::filesystem::path& file);
// "file://" and the path, every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace vorlix::support
