// Readers of the Windows console tools' output behind the support records
// (ver, reg query, sc queryex / qc, the PowerShell address and adapter
// queries). Pure functions over the decoded output, so a Windows build can
// run the tools and hand their text here; the Linux build reads its own
// facts (system_facts) and only these readers' tests run everywhere.
//
// Lines are split at line feeds, a closing carriage return dropped and each
// line trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::support {

// "Microsoft Windows [Version 10.0.22631.4602]" -> "10.0.22631.4602": the
// trimmed text between the first "Version " and the next "]" (maybe empty);
// none when either is missing.
std::optional<std::string> read_os_version(std::string_view ver_output);

// The first non-empty trimmed text after "REG_SZ" on a line; none without
// one. The caller gives none for a query that failed.
std::optional<std::string> read_registry_value(std::string_view reg_output);

// "Windows 10" becomes "Windows 11" in the product name when the version is
// 10.0.2xxxx with a build (third field) of at least 22000.
std::string windows11_fixup(std::string edition, const std::optional<std::string>& version);

// From `sc queryex`: the state name of the STATE line's code ("Running" for
// 4, "Unknown" for an unknown code or no line) and the PID line's number.
std::string read_service_state(std::string_view sc_output);
std::optional<std::uint32_t> read_service_pid(std::string_view sc_output);
// The service state when `sc queryex` ended with this exit status: only
// 1060 (the service does not exist) means "NotInstalled"; other failures are
// "Unknown".
std::string service_state_for_exit(int exit_code, std::string_view sc_output);

// From `sc qc`: BINARY_PATH_NAME's value after its colon, trimmed, leading
// and trailing double quotes removed; the first non-empty one.
std::optional<std::string> read_binary_path(std::string_view sc_output);

// The address query's non-empty trimmed lines.
std::vector<std::string> read_address_lines(std::string_view output);

struct AdapterStatus {
  bool present = false;
  std::optional<std::string> status;
};
// None or empty output: absent. Otherwise the trimmed text (maybe empty).
AdapterStatus read_adapter_status(const std::optional<std::string>& output);

}  // namespace vorlix::support
