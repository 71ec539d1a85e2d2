/*
 * Turns journal records into display lines and starts the desktop's log viewer.
 * query_service_events runs the journal program under a time limit, hands each non-empty output
 * line to format_journal_record, and joins the results with newlines. The helpers in the unnamed
 * namespace each produce one part of a line and fall back to a fixed text or an empty string
 * instead of failing, so one odd record cannot spoil the list. No state is kept between calls.
 */
#include "src/support/event_log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "src/support/text_lines.hpp"

namespace vorlix::support {
namespace {

// The priority is expected as a one-character string. A missing field, a JSON number or a text
// such as "10" counts as "Info", as do "5" and "6" through the default branch.
std::string level_name(const nlohmann::json& record) {
  auto it = record.find("PRIORITY");
  if (it == record.end() || !it->is_string()) return "Info";
  const std::string& p = it->get_ref<const std::string&>();
  if (p.size() != 1 || p[0] < '0' || p[0] > '7') return "Info";
  switch (p[0]) {
    case '0':
    case '1':
    case '2':
      return "Critical";
    case '3':
      return "Error";
    case '4':
      return "Warning";
    case '7':
      return "Verbose";
    default:
      return "Info";
  }
}

// The journal gives microseconds since the epoch as a decimal string. "1700000000123456" becomes
// 1700000000 seconds, which is 2023-11-14 22:13:20 where local time is UTC.
std::string local_time(const nlohmann::json& record) {
  auto it = record.find("__REALTIME_TIMESTAMP");
  if (it == record.end() || !it->is_string()) return "unbekannt";
  const std::string& text = it->get_ref<const std::string&>();
  std::uint64_t micros = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), micros);
  // Both tests are needed: the first catches text without leading digits and values too large for
  // 64 bits, the second catches trailing characters such as in "123x".
  if (ec != std::errc() || end != text.data() + text.size()) return "unbekannt";
  const std::time_t t = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "unbekannt";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "unbekannt";
  return buf;
}

// MESSAGE is a string, or an array of byte values when it is not UTF-8.
std::string message_of(const nlohmann::json& record) {
  auto it = record.find("MESSAGE");
  if (it == record.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string bytes;
    for (const auto& b : *it) {
      // A single element that is no byte discards the whole message, so the record is shown with
      // the placeholder instead of a partly decoded text.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return {};
      bytes += static_cast<char>(b.get<std::uint64_t>());
    }
    return zv::text::utf8_lossy(bytes);
  }
  return {};
}

std::string one_line(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Only a carriage return directly before a newline is dropped, so "a\r\nb" gives "a | b"; a
    // lone carriage return stays in the text.
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (message[i] == '\n') {
      out += " | ";
    } else {
      out += message[i];
    }
  }
  return out;
}

std::string remove_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The mark is removed wherever it occurs, not just at the start, because the joined text can
    // hold one inside any message. Near the end substr returns fewer than three bytes, which
    // simply do not match.
    if (text.substr(i, 3) == kBom) {
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Whole seconds are shown as such: 10000 ms gives "10s", 1500 ms gives "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace

std::uint32_t clamp_event_count(std::uint32_t count) {
  return count == 0 ? 1 : count > 500 ? 500 : count;
}

std::optional<std::string> format_journal_record(std::string_view json_line) {
  // The false argument turns parser exceptions off; bad input then yields a discarded value, which
  // the next line tests.
  const auto record = nlohmann::json::parse(json_line, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  std::string message = message_of(record);
  // Trimming only decides whether the message is blank. A message with text keeps its own leading
  // and trailing spaces here.
  if (trim(message).empty()) message = "(keine Meldung)";
  return fmt::format("{} [{}] {}", local_time(record), level_name(record), one_line(message));
}

zv::Result<std::string> query_service_events(std::uint32_t count, const SupportSettings& s) {
  // Selected by the unit the journal itself records for the service's
  // process; a syslog identifier is whatever any process says it is.
  auto out = zv::platform::run_process(
      {.program = s.journalctl,
       .args = {"_SYSTEMD_UNIT=" + s.service_unit, "-o", "json", "-n",
                std::to_string(clamp_event_count(count)), "--no-pager", "-q"},
       .time_limit = s.child_time_limit});
  if (!out) return zv::err("journalctl spawn failed: " + out.error());
  // Tested before the exit code so that a time-out gets its own text instead of a generic exit
  // failure.
  if (out->timed_out) {
    return zv::err("journalctl failed: timed out after " + limit_text(s.child_time_limit));
  }
  // The exit code is optional, and an empty optional also compares unequal to 0, so a child that
  // ended without a code is treated as failed.
  if (out->exit_code != 0) {
    const std::string err_text(trim(zv::text::utf8_lossy(out->stderr_bytes)));
    const std::string out_text(trim(zv::text::utf8_lossy(out->stdout_bytes)));
    const std::string detail = !err_text.empty()   ? err_text
                               : !out_text.empty() ? out_text
                               : out->exit_code ? fmt::format("exit code Some({})", *out->exit_code)
                                                : std::string("exit code None");
    return zv::err("journalctl failed: " + detail);
  }
  std::string text;
  for (std::string_view line : lines(out->stdout_bytes)) {
    if (line.empty()) continue;
    auto shown = format_journal_record(line);
    // An unreadable line is skipped and the remaining records are still shown.
    if (!shown) continue;
    if (!text.empty()) text += '\n';
    text += *shown;
  }
  std::string result(trim(remove_bom(zv::text::utf8_lossy(text))));
  if (result.empty()) return std::string(kNoEvents);
  return result;
}

zv::Status launch_event_viewer(const SupportSettings& s) {
  if (auto st = zv::platform::spawn_detached(s.log_viewer, {}); !st) {
    return zv::err("log viewer launch failed: " + st.error());
  }
  return {};
}

}  // namespace vorlix::support
