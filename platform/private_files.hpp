// Files a user keeps out of other users' reach inside a shared folder such
// as /tmp: a private folder (mode 0700, owned by this user, never a link)
// and files written whole under a fresh name, then renamed over the final
// name, so nobody can plant, swap or read them on the way.
//
//   auto dir = zv::platform::PrivateDir::open("/tmp/zarn-update-0.14.0");
//   if (!dir) return "create temp dir …: " + dir.error();
//   if (auto st = dir->write_file("setup.exe", bytes); !st) ...;
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace zv::platform {

class PrivateDir {
 public:
  // Creates the folder (missing parents as usual, the folder itself 0700)
  // or reuses it when it is a real folder of this user that nobody else may
  // enter. Errors are the system's text, or "exists and is not a private
  // folder of this user".
  static Result<PrivateDir> open(const std::filesystem::path& path);
  // Creates a new folder named `prefix` and six random characters (mode
  // 0700, never an existing one), for folders in a place other users share,
  // where a fixed name could be taken first. Errors are the system's text.
  static Result<PrivateDir> create_unique(const std::filesystem::path& prefix);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

  // Writes `data` to a new file of mode 0600 and renames it over `name`
  // (a plain name inside the folder). Error: the system's text.
  Status write_file(std::string_view name, std::string_view data) const;

  // A file being written: a new file of mode 0600 under a fresh hidden name
  // that only commit() renames over `name`; dropped uncommitted, it is
  // removed. The folder must outlive it.
  class NewFile {
   public:
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    ~NewFile();
    int fd() const { return fd_; }
    // Closes the file and renames it over its name. Error: the system's text.
    Status commit();

   private:
    friend class PrivateDir;
    NewFile(int dir_fd, int fd, std::string temp, std::string name)
        : dir_fd_(dir_fd), fd_(fd), temp_(std::move(temp)), name_(std::move(name)) {}
    int dir_fd_;
    int fd_;
    std::string temp_, name_;
  };
  // Opened for reading and writing. Error: the system's text.
  Result<NewFile> begin_file(std::string_view name) const;

 private:
  PrivateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace zv::platform
