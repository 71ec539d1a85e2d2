/*
 * Collects facts about the program, the computer, the VPN service and the log locations, turns
 * them into JSON, and opens a chosen location on the desktop. What a collector cannot find out
 * becomes "unknown" or an empty optional instead of an error, and the to_json overloads write
 * empty optionals as null, so the set of keys stays the same on each computer. For opening,
 * collect_log_paths yields the paths, resolve_log_path picks one by kind, and open_log_path checks
 * it, then opens a folder or reveals a file.
 */
#include "src/support/diagnostics.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/text.hpp"
#include "build_info.hpp"
#include "platform/process.hpp"
#include "platform/service_pipe.hpp"
#include "shell/backend.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/types.hpp"
#include "src/support/text_lines.hpp"

#ifndef ZV_SERVICE_UNIT
// The build may define each of these itself; the values here apply only when it has not.
#define ZV_SERVICE_UNIT "ZAZERADIvureri.service"
#endif
#ifndef ZV_ADAPTER_DEVICE
#define ZV_ADAPTER_DEVICE "zarn0"
#endif
#ifndef ZV_INSTALL_LOG
#define ZV_INSTALL_LOG "/var/log/zarn-vorlix/install.log"
#endif
#ifndef ZV_JOURNALCTL
#define ZV_JOURNALCTL "/usr/bin/journalctl"
#endif
#ifndef ZV_LOG_VIEWER
#define ZV_LOG_VIEWER "/usr/bin/gnome-logs"
#endif

namespace vorlix::support {
namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  // A default-constructed ordered_json is null, so the key stays present without a value.
  return v ? ordered_json(*v) : ordered_json();
}

std::string path_text(const std::filesystem::path& p) { return zv::text::utf8_lossy(p.native()); }

bool valid_utf8(std::string_view s) { return zv::text::utf8_lossy(s) == s; }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> account_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report; 16384 bytes then serve as the buffer.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested. pw_name points into buf, which is why the name is copied before returning.
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_name || !valid_utf8(found->pw_name)) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// 127.0.0.0/8 and 169.254.0.0/16 are no address anyone reaches this computer by.
bool listed_address(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  const std::uint32_t v = ntohl(a.s_addr);
  return (v >> 24) != 127 && (v >> 16) != 0xA9FE;
}

}  // namespace

SupportSettings SupportSettings::defaults() {
  // Fields not assigned here keep the initial values SupportSettings gives them.
  SupportSettings s;
  s.journalctl = ZV_JOURNALCTL;
  s.log_viewer = ZV_LOG_VIEWER;
  s.service_unit = ZV_SERVICE_UNIT;
  s.adapter_device = ZV_ADAPTER_DEVICE;
  s.install_log = ZV_INSTALL_LOG;
  s.webview_version = zv::shell::default_backend_webview_version;
  return s;
}

SupportSettingsCell::SupportSettingsCell(SupportSettings settings)
    : settings_(std::move(settings)) {}

SupportSettings SupportSettingsCell::get() const {
  // The copy is made under the lock, so a caller's settings stay the same during a slow collection
  // even if set runs meanwhile.
  zv::MutexLock lock(mutex_);
  return settings_;
}

void SupportSettingsCell::set(SupportSettings settings) {
  zv::MutexLock lock(mutex_);
  settings_ = std::move(settings);
}

// ---- JSON ----

ordered_json to_json(const AppInfo& i) {
  // A list of pairs that each start with a string becomes an object, and ordered_json keeps the
  // keys in the order written here.
  return {{"appVersion", i.app_version},
          {"gitCommit", i.git_commit},
          {"buildDate", i.build_date},
          {"shellVersion", i.shell_version},
          {"installDir", i.install_dir}};
}

ordered_json to_json(const SystemInfo& i) {
  return {{"osName", i.os_name},
          {"osVersion", i.os_version},
          {"osEdition", or_null(i.os_edition)},
          {"arch", i.arch},
          {"hostname", i.hostname},
          {"username", i.username},
          {"webview2Version", or_null(i.webview2_version)},
          {"localIp", or_null(i.local_ip)},
          {"allIpv4", i.all_ipv4}};
}

ordered_json client_info_json(const SystemInfo& info, const std::string& wan_ip) {
  ordered_json out = to_json(info);
  // The new key is appended after those of to_json; an empty address is written as null.
  out["wanIp"] = wan_ip.empty() ? ordered_json() : ordered_json(wan_ip);
  return out;
}

ordered_json to_json(const VpnDiag& d) {
  return {{"serviceState", d.service_state},
          {"servicePid", or_null(d.service_pid)},
          {"serviceBinaryPath", or_null(d.service_binary_path)},
          {"wintunAdapterPresent", d.wintun_adapter_present},
          {"wintunAdapterStatus", or_null(d.wintun_adapter_status)}};
}

ordered_json to_json(const LogPaths& p) {
  return {{"appLog", p.app_log},
          {"installLog", p.install_log},
          {"serviceEventLog", p.service_event_log},
          {"webview2Cache", p.webview2_cache},
          {"installDir", p.install_dir}};
}

// ---- collectors ----

std::string format_build_date(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Turns down negative times, values time_t cannot hold, and years with more than four digits. 0
  // passes and gives "1970-01-01 00:00 UTC".
  if (seconds < 0 || static_cast<std::int64_t>(t) != seconds || !::gmtime_r(&t, &tm) ||
      tm.tm_year + 1900 > 9999) {
    return "unknown";
  }
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm) == 0) return "unknown";
  return buf;
}

namespace {
std::string install_dir_text() {
  auto exe = zv::platform::executable_path();
  // A root directory counts as its own parent, so it has no containing folder to report.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return "unknown";
  return path_text(exe->parent_path());
}
}  // namespace

AppInfo collect_app_info(const zv::shell::AppHandle& app) {
  AppInfo info;
  info.app_version = app.version();
  info.git_commit = vorlix::build_info::COMMIT;
  info.build_date = format_build_date(static_cast<std::int64_t>(vorlix::build_info::BUILD_INSTANT));
  info.shell_version = std::string(zv::shell::kShellVersion);
  info.install_dir = install_dir_text();
  return info;
}

SystemInfo collect_client_info(const SupportSettings& s) {
  SystemInfo info;
  info.os_name = "Linux";
  const auto release = zv::platform::read_os_release(s.os_release);
  // A missing key and an empty one read the same, so the callers below need only one fallback.
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = release.find(key);
    if (it == release.end() || it->second.empty()) return std::nullopt;
    return zv::text::utf8_lossy(it->second);
  };
  info.os_version = field("VERSION_ID").value_or("unknown");
  info.os_edition = field("PRETTY_NAME");
  const auto uts = zv::platform::read_uname();
  info.arch = uts && !uts->machine.empty() ? uts->machine : "unknown";
  info.hostname =
      uts && !uts->nodename.empty() && valid_utf8(uts->nodename) ? uts->nodename : "unknown";
  auto user = env_text("USER");
  // The account database is asked only when USER is unset, empty or not valid UTF-8.
  if (!user) user = account_name();
  info.username = user.value_or("unknown");
  // An empty std::function would throw when called, so the version then stays null.
  if (s.webview_version) info.webview2_version = s.webview_version();

  const auto addresses =
      s.ipv4_addresses ? s.ipv4_addresses() : std::vector<zv::platform::InterfaceAddress>{};
  // local_ip is the first address listed for the interface that carries the default route. Without
  // a readable route table, a default route or a matching address it stays empty.
  if (auto table = zv::platform::read_small_file(s.route_table)) {
    if (auto iface = zv::platform::default_route_interface(*table)) {
      for (const auto& a : addresses) {
        if (a.interface == *iface) {
          info.local_ip = a.address;
          break;
        }
      }
    }
  }
  for (const auto& a : addresses) {
    if (listed_address(a.address)) info.all_ipv4.push_back(a.interface + ": " + a.address);
  }
  return info;
}

ServiceFacts read_systemctl_show(std::string_view output) {
  // Optionals tell a key that did not appear from one with an empty value. The first occurrence of
  // a key wins.
  std::optional<std::string_view> load, active, pid, exec;
  for (std::string_view line : lines(output)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first equals sign only, since the value of ExecStart contains more of them.
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState" && !load) load = value;
    if (key == "ActiveState" && !active) active = value;
    if (key == "MainPID" && !pid) pid = value;
    if (key == "ExecStart" && !exec) exec = value;
  }
  ServiceFacts facts;
  // Returns before the other keys are used, so an unknown unit reports neither a process nor a
  // path.
  if (load == "not-found") {
    facts.state = "NotInstalled";
    return facts;
  }
  // A missing ActiveState becomes empty text, matches none of the names below and ends as
  // "Unknown".
  const std::string_view a = active.value_or("");
  facts.state = a == "active" || a == "reloading"  ? "Running"
                : a == "activating"                ? "StartPending"
                : a == "deactivating"              ? "StopPending"
                : a == "inactive" || a == "failed" ? "Stopped"
                                                   : "Unknown";
  if (pid) facts.pid = parse_u32(trim(*pid));
  if (exec) {
    // "{ path=/usr/sbin/zarnd ; argv[]=/usr/sbin/zarnd -f ; ... }"
    const auto at = exec->find("path=");
    if (at != std::string_view::npos) {
      // Skips the five characters of "path=" and cuts at the next " ;", which gives
      // "/usr/sbin/zarnd" for the line above. Without a " ;", find returns npos and the whole rest
      // is taken. The result is copied, because output may be a temporary, as it is in
      // collect_vpn_diag.
      std::string_view rest = exec->substr(at + 5);
      rest = trim(rest.substr(0, rest.find(" ;")));
      if (!rest.empty()) facts.binary_path = std::string(rest);
    }
  }
  return facts;
}

VpnDiag collect_vpn_diag(const SupportSettings& s) {
  VpnDiag diag;
  // The "--" ends the options, so a unit name starting with a dash is not read as one. The time
  // limit keeps a hanging systemctl from blocking the collection.
  auto out = zv::platform::run_process(
      {.program = s.systemctl,
       .args = {"show", "-p", "LoadState,ActiveState,MainPID,ExecStart", "--", s.service_unit},
       .time_limit = s.child_time_limit});
  if (out && !out->timed_out && out->exit_code == 0) {
    ServiceFacts facts = read_systemctl_show(zv::text::utf8_lossy(out->stdout_bytes));
    diag.service_state = std::move(facts.state);
    diag.service_pid = facts.pid;
    diag.service_binary_path = std::move(facts.binary_path);
  } else {
    // Without systemd, or a query that failed: nothing is known of the service.
    diag.service_state = "Unknown";
  }
  const auto operstate =
      zv::platform::read_small_file(s.sys_class_net / s.adapter_device / "operstate");
  // The adapter counts as present whenever operstate has text, so "down" is present too. Presence
  // must be worked out before status is moved from.
  if (operstate) {
    std::string status(trim(zv::text::utf8_lossy(*operstate)));
    diag.wintun_adapter_present = !status.empty();
    diag.wintun_adapter_status = std::move(status);
  }
  return diag;
}

// ---- log paths ----

LogPaths collect_log_paths(const zv::shell::AppHandle& app, const SupportSettings& s) {
  LogPaths p;
  auto paths = app.paths();
  // Without the app's paths the text "unknown" stands in. It is not absolute, so open_log_path
  // will refuse it.
  p.app_log = paths ? path_text(paths->log_dir / (app.product_name() + ".log")) : "unknown";
  p.install_log = s.install_log;
  p.service_event_log = fmt::format("systemd journal → {}", kServiceIdentifier);
  p.webview2_cache =
      paths ? path_text(paths->data_dir / "webview")
            : path_text(std::filesystem::path("unknown") / app.identifier() / "webview");
  p.install_dir = install_dir_text();
  return p;
}

std::string resolve_log_path(const LogPaths& p, LogKind kind) {
  switch (kind) {
    case LogKind::AppLog:
      return p.app_log;
    case LogKind::InstallLog:
      return p.install_log;
    case LogKind::WebView2Cache:
      return p.webview2_cache;
    case LogKind::InstallDir:
      return p.install_dir;
    case LogKind::LogFolder:
      // For an app log of "unknown" the parent is empty, which open_log_path also refuses as not
      // absolute.
      return path_text(std::filesystem::path(p.app_log).parent_path());
  }
  return {};
}

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Works byte by byte, so a UTF-8 "ü" (C3 BC) becomes "%C3%BC" and a space "%20". The unsigned
  // type matters: isalnum must not get a negative value, and c >> 4 must stay within kHex.
  for (unsigned char c : absolute.native()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

zv::Status reveal_file(const zv::shell::AppHandle& app, const SupportSettings& s,
                       const std::filesystem::path& file) {
  // The URI is percent-encoded, so it cannot end the GVariant string literal.
  auto shown = zv::platform::run_process(
      {.program = s.gdbus,
       .args = {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(file) + "']", ""},
       .time_limit = s.child_time_limit});
  if (shown && !shown->timed_out && shown->exit_code == 0) return {};
  return zv::shell::plugins::open_with_system(app, file.parent_path().native());
}

zv::Status open_log_path(const zv::shell::AppHandle& app, const SupportSettings& s,
                         const std::string& path) {
  const std::filesystem::path p(path);
  // A relative path would be looked up in the working folder, which may hold
  // something unrelated: it never names one of our locations.
  if (!p.is_absolute()) return zv::err("Pfad existiert nicht: " + path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return zv::err("Pfad existiert nicht: " + path);
  // A folder is opened directly, while a file is only shown in its folder and not opened itself.
  if (S_ISDIR(st.st_mode)) {
    if (auto opened = zv::shell::plugins::open_with_system(app, p.native()); !opened) {
      return zv::err("open failed: " + opened.error());
    }
    return {};
  }
  std::error_code ec;
  // Resolves symbolic links, so the folder shown is the one that really holds the file. The file
  // may have vanished since stat, hence the error check.
  const auto canonical = std::filesystem::canonical(p, ec);
  if (ec) return zv::err("reveal failed: " + zv::platform::os_error_text(ec.value()));
  if (auto shown = reveal_file(app, s, canonical); !shown) {
    return zv::err("reveal failed: " + shown.error());
  }
  return {};
}

}  // namespace vorlix::support
