/*
 * Gathers what the support screen shows, opens or packs into an archive, and turns it into JSON or
 * an error text. The readers at the top define which shapes of the page's records are accepted.
 * Work that may block, such as starting a child process or writing the archive, goes through
 * run_blocking, so the task is suspended meanwhile. Where such a job can itself fail, its outcome
 * has two layers: the outer one tells whether the job ran to its end, the inner one what the job
 * reported.
 */
#include "src/commands/diagnostics.hpp"

#include "src/support/archive.hpp"
#include "src/support/diagnostics.hpp"
#include "src/support/event_log.hpp"
#include "src/support/health.hpp"

namespace vorlix::commands {

using namespace vorlix::state;

const zv::json::Reader<LogFileKind>& log_file_kind_reader() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid; the other readers here do the same.
  static const auto reader = zv::json::one_of<LogFileKind>({
      {"appLog", LogFileKind::AppLog},
      {"installLog", LogFileKind::InstallLog},
      {"webView2Cache", LogFileKind::WebView2Cache},
      {"installDir", LogFileKind::InstallDir},
      {"logFolder", LogFileKind::LogFolder},
  });
  return reader;
}

const zv::json::Reader<std::vector<HealthTarget>>& health_targets_reader() {
  // Takes a list of two-string arrays: [["Portal","a"],["Login","b"]] gives two targets, label
  // first.
  static const auto reader =
      zv::json::sequence(zv::json::pair(zv::json::string(), zv::json::string()));
  return reader;
}

const zv::json::Reader<std::vector<HealthCheck>>& health_checks_reader() {
  // The quoted names are the page's keys and differ from the members for statusCode and latencyMs;
  // renaming a member must leave them as they are.
  static const auto reader =
      zv::json::sequence<HealthCheck>(zv::json::Record<HealthCheck>("HealthCheck")
                                          .field("label", &HealthCheck::label)
                                          .field("url", &HealthCheck::url)
                                          .field("ok", &HealthCheck::ok)
                                          .field("statusCode", &HealthCheck::status_code)
                                          .field("latencyMs", &HealthCheck::latency_ms)
                                          .field("error", &HealthCheck::error));
  return reader;
}

namespace {

// There is no default case, so a compiler can warn when a new kind is added without a mapping.
// LogFolder leaves the switch and shares the final return, which gives every path a value.
support::LogKind kind_of(LogFileKind kind) {
  switch (kind) {
    case LogFileKind::AppLog:
      return support::LogKind::AppLog;
    case LogFileKind::InstallLog:
      return support::LogKind::InstallLog;
    case LogFileKind::WebView2Cache:
      return support::LogKind::WebView2Cache;
    case LogFileKind::InstallDir:
      return support::LogKind::InstallDir;
    case LogFileKind::LogFolder:
      break;
  }
  return support::LogKind::LogFolder;
}

}  // namespace

zv::async::Task<CommandResult> get_app_info(zv::shell::AppHandle app) {
  OrderedJson out = support::to_json(support::collect_app_info(app));
  co_return out;
}

zv::async::Task<CommandResult> get_client_info(std::shared_ptr<vpn::SharedWanIp> wan_ip,
                                               support::SupportSettings settings) {
  // Read from files and system calls, no child process: done in the task.
  const support::SystemInfo info = support::collect_client_info(settings);
  std::string address;
  {
    // The guard ends with this block: the address is copied out, and the JSON is built without the
    // lock.
    auto locked = co_await wan_ip->lock();
    address = locked->address;
  }
  OrderedJson out = support::client_info_json(info, address);
  co_return out;
}

zv::async::Task<CommandResult> get_vpn_diag(support::SupportSettings settings) {
  // The job owns its settings, so it depends on nothing in this coroutine's frame while it runs
  // elsewhere.
  auto job = [settings = std::move(settings)] { return support::collect_vpn_diag(settings); };
  auto diag = co_await zv::async::run_blocking(std::move(job));
  // One layer only: the collected data carries no error of its own here, so a failure means the
  // job did not finish.
  if (!diag) co_return zv::err("vpn diag join error: " + diag.error());
  OrderedJson out = support::to_json(*diag);
  co_return out;
}

zv::async::Task<CommandResult> get_log_paths(zv::shell::AppHandle app,
                                             support::SupportSettings settings) {
  OrderedJson out = support::to_json(support::collect_log_paths(app, settings));
  co_return out;
}

zv::async::Task<CommandResult> open_log_path(zv::shell::AppHandle app, LogFileKind kind,
                                             support::SupportSettings settings) {
  // The page names only a kind; the path comes from the collected log paths and is worked out
  // before the job starts.
  const std::string path =
      support::resolve_log_path(support::collect_log_paths(app, settings), kind_of(kind));
  // A file is revealed through a child process: off the runtime's workers.
  auto job = [app, settings, path] { return support::open_log_path(app, settings, path); };
  auto opened = co_await zv::async::run_blocking(std::move(job));
  // The prefix marks a job that did not finish; an error from opening the path itself goes to the
  // page unchanged on the next line.
  if (!opened) co_return zv::err("open failed: " + opened.error());
  if (!*opened) co_return std::move(*opened).take_error();
  // A default-made value is JSON null, the answer of a command that has nothing to return.
  co_return OrderedJson();
}

zv::async::Task<CommandResult> open_event_viewer(support::SupportSettings settings) {
  auto job = [settings = std::move(settings)] { return support::launch_event_viewer(settings); };
  auto launched = co_await zv::async::run_blocking(std::move(job));
  if (!launched) co_return zv::err("event viewer join error: " + launched.error());
  if (!*launched) co_return std::move(*launched).take_error();
  co_return OrderedJson();
}

zv::async::Task<CommandResult> read_service_events(std::uint32_t max_count,
                                                   support::SupportSettings settings) {
  // `max_count` is handed on as it came; no limit is applied at this level.
  auto job = [max_count, settings = std::move(settings)] {
    return support::query_service_events(max_count, settings);
  };
  auto text = co_await zv::async::run_blocking(std::move(job));
  if (!text) co_return zv::err("service events join error: " + text.error());
  if (!*text) co_return std::move(*text).take_error();
  // The first star opens the job's outcome, the second the query's; both were checked above, and
  // the text is moved out rather than copied.
  OrderedJson out = std::move(**text);
  co_return out;
}

zv::async::Task<CommandResult> run_health_checks(
    std::shared_ptr<const support::HealthClient> client, std::vector<HealthTarget> targets) {
  // Awaited directly instead of through run_blocking, because the probing is itself a task.
  std::vector<HealthCheck> rows =
      co_await support::run_health_checks(std::move(client), std::move(targets));
  OrderedJson out = support::to_json(rows);
  co_return out;
}

zv::async::Task<CommandResult> create_diagnostics_bundle(zv::shell::AppHandle app,
                                                         std::vector<HealthCheck> health_results,
                                                         support::SupportSettings settings) {
  // `app` and `settings` are copied, not moved, because the reveal job below needs them again; the
  // rows are needed only here.
  auto job = [app, settings, rows = std::move(health_results)] {
    return support::write_diagnostics_zip(app, rows, settings);
  };
  auto written = co_await zv::async::run_blocking(std::move(job));
  if (!written) co_return zv::err("bundle join error: " + written.error());
  if (!*written) co_return std::move(*written).take_error();
  support::DiagnosticsBundle bundle = std::move(**written);
  // Showing the archive is a courtesy: its failure changes nothing.
  auto reveal = [app, settings, path = bundle.path] {
    (void)support::reveal_file(app, settings, path);
  };
  (void)co_await zv::async::run_blocking(std::move(reveal));
  // The strings may be moved now because nothing reads `bundle` later. The reply goes out only
  // after the reveal job has ended, whether or not it succeeded.
  OrderedJson out = {{"path", std::move(bundle.path)}, {"password", std::move(bundle.password)}};
  co_return out;
}

}  // namespace vorlix::commands
