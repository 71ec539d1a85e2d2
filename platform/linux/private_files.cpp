#include "platform/private_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool is_private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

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
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  // Whatever stands at the path now is checked through the descriptor that
  // every later write goes through, so a swap after the check changes nothing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(std::string(kNotPrivate));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(errno == ELOOP ? std::string(kNotPrivate) : os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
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
  static std::atomic<unsigned> counter{0};
  const std::string target(name);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = fmt::format(".{}.{}-{}", target, ::getpid(), counter++);
    fd = ::openat(fd_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return err(os_error_text(errno));
  }
  return NewFile(fd_, fd, std::move(temp), target);
}

PrivateDir::NewFile::NewFile(NewFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      name_(std::move(other.name_)) {
  other.temp_.clear();
}

PrivateDir::NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
}

Status PrivateDir::NewFile::commit() {
  Status st;
  if (::close(std::exchange(fd_, -1)) != 0) st = err(os_error_text(errno));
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

}  // namespace zv::platform
