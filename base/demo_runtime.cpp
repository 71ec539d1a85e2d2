/*
 * Finds the demo stack's run-time folder and reads small files from it. folder() answers only in a
 * demo build, and only when the folder and its parent pass private_folder; read_file() goes
 * through folder() and then checks the opened file itself.
 */
#include "base/demo_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zv::demo {
namespace {

bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link fails the folder test. Mode 0700 passes; 0750
  // fails because 0750 & 077 is 050.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path expected_folder() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v && v[0] == '/' && private_folder(v)) return std::filesystem::path(v) / kFolderName;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("zv-runtime-" + std::to_string(::getuid())) / kFolderName;
}

// is_demo_build() is defined by the program's settings unit: true only in
// the demo deployment's.

std::optional<std::filesystem::path> folder() {
  if (!is_demo_build()) return std::nullopt;
  std::filesystem::path dir = expected_folder();
  // The parent is checked too, since whoever may write there could replace the folder.
  if (!private_folder(dir.parent_path()) || !private_folder(dir)) return std::nullopt;
  return dir;
}

std::optional<std::string> read_file(std::string_view name) {
  auto dir = folder();
  if (!dir) return std::nullopt;
  const std::filesystem::path path = *dir / name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  // The checks run on the open descriptor, so the file examined is the file read. A file of 1 MiB
  // or more is skipped and ends as none, as an empty one does.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      st.st_size < (1 << 20)) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zv::demo
