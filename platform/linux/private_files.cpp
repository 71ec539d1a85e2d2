/*
 * Writes files so that a reader of the final name sees the old content or the new, and clears up
 * what ended processes left behind. New data goes to a temporary file beside the target, is
 * synced, and then takes the target's name by a rename; both steps work relative to an open
 * directory descriptor. PrivateDir adds the demand that the folder belongs to this user alone,
 * while replace_file accepts an existing folder as it is. The writer's pid in each temporary name
 * lets a later sweep tell leftovers from files in use.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/service_pipe.hpp"

namespace zv::platform {
namespace {

constexpr std::string_view kNotPrivate = "exists and is not a private folder of this user";

// Any group or other bit disqualifies the folder: 0700 & 077 is 0 and passes, 0750 & 077 is 050
// and fails.
bool is_private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// write() may take only part of the data, so the rest is offered again until nothing is left.
// Empty data succeeds without a write.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<PrivateDir> PrivateDir::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return err(os_error_text(ec.value()));
  }
  // A folder that already exists is accepted here and has to pass the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  // Whatever stands at the path now is checked through the descriptor that
  // every later write goes through, so a swap after the check changes nothing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(std::string(kNotPrivate));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(errno == ELOOP ? std::string(kNotPrivate) : os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so the cause is kept first.
    const int saved = errno;
    ::close(fd);
    return err(os_error_text(saved));
  }
  if (!is_private(st)) {
    ::close(fd);
    return err(std::string(kNotPrivate));
  }
  return PrivateDir(fd, path);
}

Result<PrivateDir> PrivateDir::create_unique(const std::filesystem::path& prefix) {
  std::string path = prefix.string() + "XXXXXX";
  // mkdtemp replaces the six X in place and creates the folder with mode 0700, so open() then
  // finds it existing and checks it like any other.
  if (!::mkdtemp(path.data())) return err(os_error_text(errno));
  return open(path);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PrivateDir::NewFile> PrivateDir::begin_file(std::string_view name) const {
  return begin_at(fd_, name);
}

// The returned NewFile borrows dir_fd and does not close it, so the directory must stay open until
// the NewFile is gone.
Result<PrivateDir::NewFile> PrivateDir::begin_at(int dir_fd, std::string_view name) {
  static std::atomic<unsigned> counter{0};
  const std::string target(name);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Target "state" in process 4120 gives ".state.4120-0", then "-1" and so on. The counter is
    // shared by all threads of the process, and remove_stale_temps relies on this form.
    temp = fmt::format(".{}.{}-{}", target, ::getpid(), counter++);
    fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is tried again, with the next number; the seventeenth collision in
    // a row is returned as an error.
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return err(os_error_text(errno));
  }
  return NewFile(dir_fd, fd, std::move(temp), target);
}

PrivateDir::NewFile::NewFile(NewFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      name_(std::move(other.name_)) {
  // A moved-from string has no guaranteed content; cleared, it keeps the source's destructor from
  // unlinking the file.
  other.temp_.clear();
}

// A file that was not committed is removed here, so an early return on a failed write leaves no
// temporary behind.
PrivateDir::NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
}

// Runs once per file, since it gives up the descriptor. The first error is kept and later steps do
// not overwrite it; on failure temp_ stays set and the destructor removes the file.
Status PrivateDir::NewFile::commit() {
  Status st;
  // On disk before the rename, so a crash leaves the old file or the new one.
  if (::fsync(fd_) != 0) st = err(os_error_text(errno));
  if (::close(std::exchange(fd_, -1)) != 0 && st) st = err(os_error_text(errno));
  if (st && ::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0)
    st = err(os_error_text(errno));
  if (st) temp_.clear();  // renamed: nothing left to remove
  return st;
}

Status PrivateDir::write_file(std::string_view name, std::string_view data) const {
  auto file = begin_file(name);
  if (!file) return std::move(file).take_error();
  if (Status st = write_all(file->fd(), data); !st) return st;
  return file->commit();
}

Status replace_file(const std::filesystem::path& path, std::string_view data) {
  // A bare name such as "state.json" has no parent, so the current folder is used.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // The folder's own path may pass through links the user made (a config
  // folder kept elsewhere); only the names written in it must not.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return err(os_error_text(errno));
  Status st;
  {
    // The inner scope ends the NewFile before dir_fd is closed, because its destructor may still
    // unlink through that descriptor.
    auto file = PrivateDir::begin_at(dir_fd, path.filename().string());
    if (!file) {
      st = std::move(file).take_error();
    } else {
      st = write_all(file->fd(), data);
      if (st) st = file->commit();
    }
  }
  ::close(dir_fd);
  return st;
}

// Best effort: a folder that cannot be opened or listed is left as it is. Names in `legacy` carry
// no pid and are removed on an exact match.
void remove_stale_temps(const std::filesystem::path& folder, std::string_view name,
                        std::initializer_list<std::string_view> legacy) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  const std::string prefix = fmt::format(".{}.", name);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    bool stale = std::find(legacy.begin(), legacy.end(), file) != legacy.end();
    if (!stale && file.starts_with(prefix)) {
      // ".NAME.PID-N": digits, a dash, digits.
      const std::string_view rest = std::string_view(file).substr(prefix.size());
      const auto dash = rest.find('-');
      const auto digits = [](std::string_view s) {
        // Eighteen digits at most fit a 64-bit long, so std::stol below cannot overflow.
        return !s.empty() && s.size() <= 18 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      };
      if (dash != std::string_view::npos && digits(rest.substr(0, dash)) &&
          digits(rest.substr(dash + 1))) {
        const long pid = std::stol(std::string(rest.substr(0, dash)));
        // Our own pid is spared because another thread may be writing that file now. For
        // ".state.4120-7" the file goes only if process 4120 has ended.
        stale = pid != ::getpid() && !process_alive(pid);
      }
    }
    if (stale) ::unlinkat(dir_fd, file.c_str(), 0);
  }
  ::close(dir_fd);
}

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO planted at the name must not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  std::string text;
  // A Status tests true while all is well, so `if (failed ...)` below means "no error so far".
  Status failed;
  if (::fstat(fd, &st) != 0) {
    failed = err(os_error_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    failed = err("not a regular file");
  } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    failed = err(fmt::format("larger than {} bytes", max_bytes));
  } else {
    // One byte more than allowed tells a file that grew since the check.
    text.resize(max_bytes + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = err(os_error_text(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // With max_bytes 10 the buffer holds 11: reading 11 bytes proves the file too large, while 10
    // or fewer are returned whole.
    if (failed && got > max_bytes) failed = err(fmt::format("larger than {} bytes", max_bytes));
    text.resize(got);
  }
  ::close(fd);
  if (!failed) return std::move(failed).take_error();
  return text;
}

bool process_alive(long pid) {
  // kill() takes 0 and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but we
  // may not signal it.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Name "run-4120-x" with prefix "run-" gives 4120. No dash after the number, no digits before it
// or more than 18 of them gives nullopt.
std::optional<long> pid_after_prefix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 18) return std::nullopt;
  long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// `run_of` maps an entry's name to the pid that made it, or nullopt for an entry to leave alone.
// `keep` may be empty; it is asked last, only about entries otherwise due for removal.
std::size_t sweep_ended_runs(
    const std::filesystem::path& folder,
    const std::function<std::optional<long>(std::string_view name)>& run_of,
    const std::function<bool(const std::filesystem::path& entry)>& keep) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto pid = run_of(name);
    if (!pid || *pid == ::getpid() || process_alive(*pid)) continue;
    struct stat st {};
    // lstat looks at a link itself, so the owner tested is the link's and not its target's.
    if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (keep && keep(entry.path())) continue;
    // remove_all takes a link itself and never descends through one.
    std::error_code gone;
    // On an error remove_all returns the largest value of its type, which is also above 0, so the
    // error code is needed too.
    if (std::filesystem::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

}  // namespace zv::platform
