// Routes the log facade (base/log.hpp) to standard output, a log file and
// the page (event "log://log"), each target with an optional filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "shell/plugin.hpp"

namespace zv::shell::plugins {

struct LogTarget {
  enum class Kind { Stdout, File, Page };
  Kind kind = Kind::Stdout;
  std::function<bool(const zv::log::Record&)> filter;  // empty: every record
  // File only: the file name (default: product name + ".log") and folder
  // (default: the application's log folder).
  std::optional<std::string> file_name;
  std::optional<std::filesystem::path> folder;

  using Filter = std::function<bool(const zv::log::Record&)>;
  static LogTarget to_stdout(Filter filter = {}) { return make(Kind::Stdout, std::move(filter)); }
  static LogTarget to_file(Filter filter = {}) { return make(Kind::File, std::move(filter)); }
  static LogTarget to_page(Filter filter = {}) { return make(Kind::Page, std::move(filter)); }

 private:
  static LogTarget make(Kind kind, Filter filter) {
    LogTarget t;
    t.kind = kind;
    t.filter = std::move(filter);
    return t;
  }
};

struct LogOptions {
  // Records below this level reach no target.
  zv::log::Level level = zv::log::Level::Debug;
  std::vector<LogTarget> targets = {LogTarget::to_stdout(), LogTarget::to_file()};
  // A file that would grow past this many bytes is started afresh; only the
  // newest file is kept.
  std::uintmax_t max_file_size = 40000;
  int stdout_fd = 1;
};

// The event name of the page target.
inline constexpr std::string_view kLogEvent = "log://log";

std::unique_ptr<Plugin> log(LogOptions options = {});

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", date and time in UTC;
// control characters in target and message escaped (zv::text::escape_controls),
// as in the page's records, so a record is always one line.
std::string format_log_line(const zv::log::Record& record);

// Appends `record` to the log file the file target writes by default (the
// application's log folder of `identifier`, "`product_name`.log"), for what
// must be read there before any plug-in is set up: a start that is refused.
// The folder is made private as the plug-in makes it. False when the folder
// or the file cannot be opened, or the line not written whole.
bool append_to_log_file(const std::string& identifier, const std::string& product_name,
                        const zv::log::Record& record);

}  // namespace zv::shell::plugins
