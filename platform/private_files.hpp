// Files a user keeps out of other users' reach inside a shared folder such
// as /tmp: a private folder (mode 0700, owned by this user, never a link)
// and files written whole under a fresh name, then renamed over the final
// name, so nobody can plant, swap or read them on the way.
//
//   auto dir = zv::platform::PrivateDir::open("/tmp/zarn-update-0.14.0");
//   if (!dir) return "create temp dir …: " + dir.error();
//   if (auto st = dir->write_file("setup.exe", bytes); !st) ...;
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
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
    // Syncs and closes the file, then renames it over its name. Error: the
    // system's text.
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
  friend Status replace_file(const std::filesystem::path&, std::string_view);
  static Result<NewFile> begin_at(int dir_fd, std::string_view name);

  PrivateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes `data` to `path` in a folder that need not be private (the user's
// config folder): a new file of mode 0600 under a fresh hidden name beside
// it (".NAME.PID-N", created O_EXCL|O_NOFOLLOW), synced, then renamed over
// `path`, so a link planted at either name is replaced, never written
// through. Error: the system's text.
Status replace_file(const std::filesystem::path& path, std::string_view data);

// What a write of `name` by a run that died may have left in `folder`: its
// hidden temporary files (".NAME.PID-N" of a PID that no longer runs) and
// `legacy` names older versions used. Each is unlinked, which removes a link
// and never what it points to; anything else stays.
void remove_stale_temps(const std::filesystem::path& folder, std::string_view name,
                        std::initializer_list<std::string_view> legacy = {});

// The content of the regular file at `path`, read without following a link
// at its name and at most `max_bytes` long. Errors: the system's text, "not
// a regular file", "larger than N bytes".
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Whether a process with this id runs (another user's too).
bool process_alive(long pid);

// What runs of this user that have ended left in `folder` (a private one, or
// one everybody shares such as /tmp): each entry whose name `run_of` maps to
// the process id of the run that made it, when that process no longer runs
// and this user owns the entry. A folder goes with what it holds; a link
// goes itself, never what it points to. `keep` may spare an entry of an
// ended run (given its name). The count removed.
std::size_t sweep_ended_runs(
    const std::filesystem::path& folder,
    const std::function<std::optional<long>(std::string_view name)>& run_of,
    const std::function<bool(const std::filesystem::path& entry)>& keep = {});

// "PREFIX<pid>-…": the pid, else none.
std::optional<long> pid_after_prefix(std::string_view name, std::string_view prefix);

}  // namespace zv::platform
