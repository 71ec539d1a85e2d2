// The VPN service's journal entries as the support screen shows them, and
// the desktop's log viewer.
//
// query_service_events runs
//   journalctl _SYSTEMD_UNIT={service unit} -o json -n {count} --no-pager -q
// (count clamped to 1..500; the unit is the journal's own field for the
// service's process, which no other process can claim) and writes one line
// per record, oldest first:
//   "{yyyy-MM-dd HH:mm:ss} [{level}] {message}"
// with the record's time in local time, the level from PRIORITY (0-2
// Critical, 3 Error, 4 Warning, 5-6 Info, 7 Verbose, none Info) and the
// message on one line (line breaks as " | ", empty as "(keine Meldung)").
// Nothing to show gives "Keine Events gefunden (journal/ZAZERADIvureri)".
// Errors: "journalctl spawn failed: {e}", "journalctl failed: {detail}"
// (standard error, else standard output, else "exit code Some(n)"; a
// time-out "timed out after 10s").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/support/diagnostics.hpp"

namespace vorlix::support {

inline constexpr std::string_view kNoEvents = "Keine Events gefunden (journal/ZAZERADIvureri)";

// 0 -> 1, above 500 -> 500.
std::uint32_t clamp_event_count(std::uint32_t count);

// One record of journalctl's JSON output as its shown line; none for a line
// that is no JSON object. The time is formatted in the local time zone.
std::optional<std::string> format_journal_record(std::string_view json_line);

// Blocking.
zv::Result<std::string> query_service_events(std::uint32_t count, const SupportSettings& settings);

// Starts the log viewer and returns at once. "log viewer launch failed: {e}".
zv::Status launch_event_viewer(const SupportSettings& settings);

}  // namespace vorlix::support
