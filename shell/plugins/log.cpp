#include "shell/plugins/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/text.hpp"
#include "base/thread_safety.hpp"
#include "shell/app_core.hpp"

namespace zv::shell::plugins {
namespace {

constexpr std::string_view kLog = "zv_shell::log";

// The bytes written; fewer than the text's when the write failed, with the
// system's errno in `error`.
std::size_t write_all(int fd, std::string_view text, int* error = nullptr) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Folders up to `dir` that do not exist yet are made 0700, and `dir` itself
// is narrowed to 0700 when an older run left it open to others: the log
// carries the service's texts, host names and backend answers.
void make_private_folder(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  ::chmod(dir.c_str(), 0700);
}

// Opens the log file for appending (or afresh), never through a link planted
// at its name, and private to this user whatever an older run left.
int open_log_file(const std::filesystem::path& path, bool truncate) {
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0), 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // a file an older run made 0644
  return fd;
}

// The log file: appended to, and started afresh when a line would take it
// past the size threshold, so only the newest file remains. Lines that
// cannot be written (a full disk) are counted, and the first line that can
// be written again is preceded by one saying how many were lost and why.
class LogFile {
 public:
  LogFile(std::filesystem::path path, std::uintmax_t max_size)
      : path_(std::move(path)), max_size_(max_size) {}
  ~LogFile() {
    if (fd_ >= 0) close(fd_);
  }

  void write(const std::string& line) {
    zv::MutexLock lock(mutex_);
    if (fd_ < 0 && !open_file(false)) return;
    if (size_ > 0 && size_ + line.size() > max_size_) {
      close(fd_);
      fd_ = -1;
      if (!open_file(true)) return;
    }
    if (lost_ > 0) {
      // A line cut off by the failure is ended first, so the notice starts
      // a line of its own.
      const std::string notice = (cut_ ? "\n" : "") + lost_notice() + "\n";
      if (!append(notice)) {
        ++lost_;
        return;
      }
      lost_ = 0;
      cut_ = false;
    }
    if (!append(line)) ++lost_;
  }

 private:
  bool open_file(bool truncate) REQUIRES(mutex_) {
    if (failed_) return false;
    make_private_folder(path_.parent_path());
    fd_ = open_log_file(path_, truncate);
    if (fd_ < 0) {
      // Said once; the other targets keep working.
      failed_ = true;
      const std::string msg = fmt::format("cannot open log file {}\n", path_.string());
      write_all(STDERR_FILENO, msg);
      return false;
    }
    struct stat st {};
    size_ = fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return true;
  }

  // False when not all of it went out; what did is counted, and the error
  // kept for the notice.
  bool append(std::string_view text) REQUIRES(mutex_) {
    int error = 0;
    const std::size_t done = write_all(fd_, text, &error);
    size_ += done;
    if (done == text.size()) return true;
    lost_error_ = error;
    cut_ = cut_ || done > 0;
    return false;
  }

  std::string lost_notice() const REQUIRES(mutex_) {
    const std::string message =
        fmt::format("[log] {} log line{} could not be written: {}", lost_, lost_ == 1 ? "" : "s",
                    zv::text::os_error_text(lost_error_));
    return format_log_line({zv::log::Level::Warn, kLog, message, std::chrono::system_clock::now()});
  }

  zv::Mutex mutex_;
  const std::filesystem::path path_;
  const std::uintmax_t max_size_;
  int fd_ GUARDED_BY(mutex_) = -1;
  std::uintmax_t size_ GUARDED_BY(mutex_) = 0;
  bool failed_ GUARDED_BY(mutex_) = false;
  std::uint64_t lost_ GUARDED_BY(mutex_) = 0;  // lines not written since the last that was
  int lost_error_ GUARDED_BY(mutex_) = 0;
  bool cut_ GUARDED_BY(mutex_) = false;  // the file ends inside a line
};

int page_level(zv::log::Level level) { return static_cast<int>(level) + 1; }

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "log"; }

  Status setup(const AppHandle& app) override {
    std::vector<zv::log::Sink> sinks;
    for (const auto& target : options_.targets) {
      auto filter = target.filter;
      switch (target.kind) {
        case LogTarget::Kind::Stdout: {
          auto out = std::make_shared<zv::Mutex>();
          const int fd = options_.stdout_fd;
          sinks.push_back([filter, out, fd](const zv::log::Record& r) {
            if (filter && !filter(r)) return;
            const std::string line = format_log_line(r) + "\n";
            zv::MutexLock lock(*out);
            write_all(fd, line);
          });
          break;
        }
        case LogTarget::Kind::File: {
          std::filesystem::path folder;
          if (target.folder) {
            folder = *target.folder;
          } else {
            auto paths = app.paths();
            if (!paths) return std::move(paths).take_error();
            folder = paths->log_dir;
          }
          const std::string name = target.file_name.value_or(app.product_name() + ".log");
          auto file = std::make_shared<LogFile>(folder / name, options_.max_file_size);
          sinks.push_back([filter, file](const zv::log::Record& r) {
            if (filter && !filter(r)) return;
            file->write(format_log_line(r) + "\n");
          });
          break;
        }
        case LogTarget::Kind::Page:
          sinks.push_back([filter, app](const zv::log::Record& r) {
            if (filter && !filter(r)) return;
            // emit never logs, so this cannot feed on itself.
            app.emit(kLogEvent, nlohmann::json{{"level", page_level(r.level)},
                                               {"message", zv::text::escape_controls(r.message)}});
          });
          break;
      }
    }
    zv::log::set_sinks(std::move(sinks), options_.level);
    return {};
  }

 private:
  LogOptions options_;
};

}  // namespace

std::string format_log_line(const zv::log::Record& record) {
  const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     zv::text::escape_controls(record.target), zv::log::level_name(record.level),
                     zv::text::escape_controls(record.message));
}

bool append_to_log_file(const std::string& identifier, const std::string& product_name,
                        const zv::log::Record& record) {
  auto paths = detail::app_paths(identifier);
  if (!paths) return false;
  make_private_folder(paths->log_dir);
  const std::filesystem::path file = paths->log_dir / (product_name + ".log");
  const int fd = open_log_file(file, false);
  if (fd < 0) return false;
  const std::string line = format_log_line(record) + "\n";
  const bool written = write_all(fd, line) == line.size();
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

std::unique_ptr<Plugin> log(LogOptions options) {
  return std::make_unique<LogPlugin>(std::move(options));
}

}  // namespace zv::shell::plugins
