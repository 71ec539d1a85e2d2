#include "src/commands/diagnostics.hpp"

#include "src/commands/not_available.hpp"

namespace vorlix::commands {

const zv::json::Reader<LogFileKind>& log_file_kind_reader() {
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
  static const auto reader =
      zv::json::sequence(zv::json::pair(zv::json::string(), zv::json::string()));
  return reader;
}

const zv::json::Reader<std::vector<HealthCheck>>& health_checks_reader() {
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

zv::async::Task<CommandResult> get_app_info(zv::shell::AppHandle) {
  co_return not_available("get_app_info");
}

zv::async::Task<CommandResult> get_client_info(std::shared_ptr<SharedWanIp>) {
  co_return not_available("get_client_info");
}

zv::async::Task<CommandResult> get_vpn_diag() { co_return not_available("get_vpn_diag"); }

zv::async::Task<CommandResult> get_log_paths(zv::shell::AppHandle) {
  co_return not_available("get_log_paths");
}

zv::async::Task<CommandResult> open_log_path(zv::shell::AppHandle, LogFileKind) {
  co_return not_available("open_log_path");
}

zv::async::Task<CommandResult> open_event_viewer() { co_return not_available("open_event_viewer"); }

zv::async::Task<CommandResult> read_service_events(std::uint32_t) {
  co_return not_available("read_service_events");
}

zv::async::Task<CommandResult> run_health_checks(std::vector<HealthTarget>) {
  co_return not_available("run_health_checks");
}

zv::async::Task<CommandResult> create_diagnostics_bundle(zv::shell::AppHandle,
                                                         std::vector<HealthCheck>) {
  co_return not_available("create_diagnostics_bundle");
}

}  // namespace vorlix::commands
