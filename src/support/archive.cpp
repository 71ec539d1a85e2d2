/*
 * Gathers support records and logs and packs them into one password-protected zip on the desktop.
 * write_diagnostics_zip drives it: under a process-wide mutex it collects the records, settles the
 * target path, draws the password, feeds the entries into a MemoryZip and streams the closed
 * archive into a temporary file that is renamed into place. MemoryZip must be used in the order
 * open, add, close, write_to, because the bytes can be read back only once libzip has finished the
 * archive. Failures travel up as text naming the step, and early returns rely on destructors to
 * release the libzip handles.
 */
#include "src/support/archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/thread_safety.hpp"
#include "platform/service_pipe.hpp"
#include "platform/system_facts.hpp"
#include "src/support/event_log.hpp"

namespace vorlix::support {
namespace {

// Indexed with b mod 62: byte 0 gives 'A', 26 gives 'a', 52 gives '0', and 65 wraps round to
// position 3, 'D'.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The largest multiple of 62 within a byte's 256 values. Bytes 248 to 255 would map to positions 0
// to 7 and give 'A' to 'H' a fifth chance where other characters have four, so make_password drops
// them.
constexpr unsigned kUnbiasedBelow = 4 * 62;  // 248

std::string os_error(int code) { return zv::platform::os_error_text(code); }

// Unset, empty and non-UTF-8 values all count as missing; a value with invalid bytes differs from
// its utf8_lossy form.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || zv::text::utf8_lossy(v) != v) return std::nullopt;
  return std::string(v);
}

// Non-ASCII characters stay as UTF-8. Invalid bytes become U+FFFD, where the default handler would
// throw and cost the whole archive.
std::string pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path; none for anything else.
std::optional<std::filesystem::path> user_dirs_desktop(const std::string& config_text,
                                                       const std::string& home) {
  // Overwritten by each usable line, so the last one wins; an unusable later line leaves the
  // earlier result standing.
  std::optional<std::filesystem::path> found;
  std::string_view text = config_text;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Advances before the line is examined, so each continue below already stands at the next
    // line. Without a final newline the text becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string_view value = line.substr(key.size());
    // Trailing blanks, or the CR of a CRLF file, would hide the closing quote from the next check.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    // The size is tested too, because a lone quote is both front and back and would make size() -
    // 2 wrap round.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      path += value[i];
    }
    // $HOME must be the whole value or be followed by a slash, so "$HOMEPAGE/x" is refused. With
    // home "/home/a", "$HOME/Schreibtisch" becomes "/home/a/Schreibtisch"; substr(5) keeps the
    // slash.
    if (path.rfind("$HOME", 0) == 0 && (path.size() == 5 || path[5] == '/')) {
      found = std::filesystem::path(home + path.substr(5));
    } else if (!path.empty() && path.front() == '/') {
      found = std::filesystem::path(path);
    }
  }
  return found;
}

// The whole file in one allocation of its size: growing a string by appends
// would hold up to twice the log at the moment of each reallocation.
zv::Result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zv::err(os_error(errno));
  auto failed = [fd]() -> zv::Result<std::string> {
    // Saved first, since close may overwrite errno and the caller needs the error of the failed
    // fstat or read.
    const int e = errno;
    ::close(fd);
    return zv::err(os_error(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed();
  const auto size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
  std::string data(size, '\0');
  std::size_t done = 0;
  // read may deliver less than asked, so it is repeated from the new offset until the size is
  // reached; an interrupted call is retried.
  while (done < size) {
    const ssize_t n = ::read(fd, data.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;  // cut short since the size was taken
    done += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes left over when the file turned out shorter than its size said.
  data.resize(done);
  // A log still being written may have grown since; the rest is appended.
  char buf[65536];
  // Neither done nor size changes in here, so the condition only decides on entry: a file cut
  // short skips the loop, a full one is read on to its end. A file reporting size 0 is read
  // entirely here.
  while (done == size) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The archive under construction, on a memory source.
class MemoryZip {
 public:
  explicit MemoryZip(std::string password) : password_(std::move(password)) {}
  // zip_ is still set only if close was not reached or failed; discarding then drops the
  // unfinished archive. source_ is freed separately because this object holds its own reference.
  ~MemoryZip() {
    if (zip_) zip_discard(zip_);
    if (source_) zip_source_free(source_);
  }

  zv::Status open() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source_) return fail(error);
    // On success the archive takes over the source's reference, and the keep below adds one for
    // this object. On failure the reference stays here and the destructor frees it.
    zip_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    if (!zip_) return fail(error);
    zip_source_keep(source_);  // read back after zip_close
    return {};
  }

  // Errors: "start" for adding the entry or its options, "write" for its data.
  struct EntryError {
    bool at_start;
    std::string text;
  };
  std::optional<EntryError> add(const std::string& name, std::string content) {
    // libzip keeps only a pointer to the data and reads it in zip_close; the final 0 below tells
    // it not to free the buffer. A deque leaves its elements in place on push_back, so pointers to
    // earlier entries stay valid, while a growing vector could move them.
    contents_.push_back(std::move(content));
    const std::string& data = contents_.back();
    zip_source_t* src = zip_source_buffer(zip_, data.data(), data.size(), 0);
    if (!src) return EntryError{false, zip_strerror(zip_)};
    const zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_GUESS);
    // A successful zip_file_add takes over src; after a failure it still belongs to us.
    if (index < 0) {
      zip_source_free(src);
      return EntryError{true, zip_strerror(zip_)};
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // 0x0021 is a DOS date: year 0 counted from 1980, month 1 in the bits from 5 up, day 1 in the
    // lowest five. The Unix mode belongs in the upper 16 bits of the external attributes, hence
    // the shift.
    if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_encryption(zip_, i, ZIP_EM_AES_256, password_.c_str()) != 0 ||
        zip_file_set_dostime(zip_, i, 0, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      return EntryError{true, zip_strerror(zip_)};
    }
    return std::nullopt;
  }

  // Writes the central directory. The entries' data is let go: the archive
  // holds what it needs of it.
  zv::Status close() {
    // Compression and encryption happen here and read contents_, so it is cleared only afterwards.
    // Success frees the handle, and zip_ is nulled so that the destructor does not discard it
    // again. After a failure the handle is still valid for the error text and is left to the
    // destructor.
    if (zip_close(zip_) != 0) return zv::err(std::string(zip_strerror(zip_)));
    zip_ = nullptr;
    contents_.clear();
    return {};
  }

  // Streams the closed archive's bytes to `fd` in steps, so that they are
  // never held a second time.
  zv::Status write_to(int fd) {
    // Reads through the reference kept in open, so close must have succeeded first.
    if (zip_source_open(source_) != 0) return source_error();
    char buf[65536];
    for (;;) {
      const zip_int64_t got = zip_source_read(source_, buf, sizeof buf);
      if (got < 0) {
        zip_source_close(source_);
        return source_error();
      }
      if (got == 0) break;
      std::size_t done = 0;
      // write may take only part of a block: after 40000 of 65536 bytes, the next call sends the
      // remaining 25536 from offset 40000.
      while (done < static_cast<std::size_t>(got)) {
        const ssize_t n = ::write(fd, buf + done, static_cast<std::size_t>(got) - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          const int e = errno;
          zip_source_close(source_);
          return zv::err(os_error(e));
        }
        done += static_cast<std::size_t>(n);
      }
    }
    zip_source_close(source_);
    return {};
  }

 private:
  zv::Status fail(zip_error_t& error) {
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return zv::err(text);
  }
  zv::Status source_error() {
    return zv::err(std::string(zip_error_strerror(zip_source_error(source_))));
  }
  std::string password_;
  zip_source_t* source_ = nullptr;
  zip_t* zip_ = nullptr;
  std::deque<std::string> contents_;  // entry data lives until the archive is closed
};

// A new 0600 file beside `target`, filled by `fill` and renamed over the
// target once complete.
zv::Status write_new_file(const std::filesystem::path& target,
                          const std::function<zv::Status(int fd)>& fill) {
  // Six random bytes give twelve hex digits, so the name has the form ".<target name>.<12
  // digits>.tmp". Lying in the target's own folder keeps the rename within one directory, where it
  // replaces the name in one step.
  auto suffix = zv::crypto::random_bytes(6);
  if (!suffix) return zv::err("zip create failed: " + suffix.error());
  std::string name = target.filename().string();
  name.insert(0, 1, '.');
  name.append(1, '.').append(zv::crypto::to_hex(*suffix)).append(".tmp");
  const std::filesystem::path temp = target.parent_path() / name;
  // O_EXCL makes this fail when the name already exists, instead of writing into a file made by
  // someone else.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zv::err("zip create failed: " + os_error(errno));
  zv::Status filled = fill(fd);
  int failure = 0;
  // Flushing comes before the rename, so the final name is given only to data already synced. A
  // failed step stops those after it, except close, which runs regardless to release the
  // descriptor. failure holds the first error.
  if (filled && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && filled && !failure) failure = errno;
  if (filled && !failure && ::rename(temp.c_str(), target.c_str()) != 0) failure = errno;
  if (!filled || failure) {
    ::unlink(temp.c_str());
    return zv::err("zip finish: " + (filled ? os_error(failure) : filled.error()));
  }
  return {};
}

zv::Mutex& archive_mutex() {
  static zv::Mutex m;
  return m;
}

}  // namespace

std::string random_alnum(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

zv::Result<std::string> make_password(
    std::size_t length, const std::function<zv::Result<std::string>(std::size_t)>& random_bytes) {
  std::string kept;
  // Asks only for what is still missing: if 2 of 20 bytes are 248 or more, 18 are kept and the
  // next draw asks for 2. An empty draw is an error, because the loop would otherwise never end.
  while (kept.size() < length) {
    auto drawn = random_bytes(length - kept.size());
    if (!drawn) return std::move(drawn).take_error();
    if (drawn->empty()) return zv::err("the random source gave nothing");
    for (unsigned char b : *drawn) {
      // The length check also caps a source that returns more than was asked for.
      if (b < kUnbiasedBelow && kept.size() < length) kept += static_cast<char>(b);
    }
  }
  return random_alnum(kept);
}

std::filesystem::path desktop_dir(const std::string& home) {
  std::filesystem::path config;
  // A relative value is ignored, as it would depend on the working folder.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && (*xdg)[0] == '/') {
    config = *xdg;
  } else {
    config = std::filesystem::path(home) / ".config";
  }
  // A file that cannot be read, or has no usable entry, leads to the Desktop fallback below.
  if (auto text = zv::platform::read_small_file(config / "user-dirs.dirs")) {
    if (auto found = user_dirs_desktop(*text, home)) return *found;
  }
  return std::filesystem::path(home) / "Desktop";
}

zv::Result<DiagnosticsBundle> write_diagnostics_zip(const zv::shell::AppHandle& app,
                                                    const std::vector<HealthCheck>& rows,
                                                    const SupportSettings& settings,
                                                    const ArchiveOptions& options) {
  // One archive at a time: two calls in the same second share the file name.
  zv::MutexLock one_at_a_time(archive_mutex());
  // Calling an empty std::function would throw, so the system source is put in its place here.
  const auto random =
      options.random_bytes
          ? options.random_bytes
          : std::function<zv::Result<std::string>(std::size_t)>(zv::crypto::random_bytes);

  // 1. The records.
  const AppInfo app_info = collect_app_info(app);
  const SystemInfo system_info = collect_client_info(settings);
  const VpnDiag vpn_diag = collect_vpn_diag(settings);
  const LogPaths log_paths = collect_log_paths(app, settings);

  // 2.-4. Where it goes.
  const auto home = env_text("HOME");
  if (!home) return zv::err("HOME not set");
  const std::filesystem::path desktop = desktop_dir(*home);
  std::error_code ec;
  if (!std::filesystem::exists(desktop, ec)) {
    std::filesystem::create_directories(desktop, ec);
    if (ec) return zv::err("desktop dir create failed: " + os_error(ec.value()));
  }
  // Read under the lock. An instant of 1700000000 seconds gives the stamp "20231114-221320".
  const std::time_t now = std::chrono::system_clock::to_time_t(options.now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::filesystem::path target = desktop / fmt::format("zarn-diag-{}.zip", stamp);

  // 5. The password.
  auto password = make_password(20, random);
  if (!password) return zv::err("random source failed: " + password.error());

  // 6.-7. The archive, in memory. Once it is written (or given up), the heap
  // it took (the logs and the archive, tens of MiB) goes back to the system:
  // glibc would keep it mapped for reuse, raising its threshold for mapping
  // large blocks on their own as it frees them.
  struct GiveBackHeap {
    // Declared before zip and therefore destroyed after it, when the archive's memory has already
    // been freed. This holds for the early error returns too.
    ~GiveBackHeap() { malloc_trim(0); }
  } give_back;
  MemoryZip zip(*password);
  if (auto opened = zip.open(); !opened) return zv::err("zip create failed: " + opened.error());
  auto add = [&](const std::string& label, const std::string& name,
                 std::string content) -> zv::Status {
    if (auto failed = zip.add(name, std::move(content))) {
      return zv::err(
          fmt::format("zip {} {}: {}", failed->at_start ? "start" : "write", label, failed->text));
    }
    return {};
  };

  // 8. The records as pretty JSON.
  struct JsonEntry {
    const char* label;
    const char* name;
    nlohmann::ordered_json value;
  };
  const JsonEntry records[] = {
      {"app", "app_info.json", to_json(app_info)},
      {"client", "client_info.json", to_json(system_info)},
      {"vpn", "vpn_diag.json", to_json(vpn_diag)},
      {"health", "health_checks.json", to_json(rows)},
  };
  for (const auto& record : records) {
    std::string text;
    try {
      text = pretty(record.value);
    } catch (const std::exception& e) {
      return zv::err(fmt::format("{} json: {}", record.label, e.what()));
    }
    if (auto st = add(record.label, record.name, std::move(text)); !st) {
      return std::move(st).take_error();
    }
  }

  // 9. The two logs, when they exist.
  const std::pair<const char*, const std::string*> logs[] = {
      {"logs/app.log", &log_paths.app_log}, {"logs/install.log", &log_paths.install_log}};
  for (const auto& [name, path] : logs) {
    struct stat st {};
    // A log that stat cannot find is skipped, but one that exists and cannot be read ends the call
    // rather than being left out unnoticed.
    if (::stat(path->c_str(), &st) != 0) continue;
    auto content = read_whole(*path);
    if (!content) return zv::err(fmt::format("read {}: {}", *path, content.error()));
    if (auto added = add(name, name, std::move(*content)); !added) {
      return std::move(added).take_error();
    }
  }

  // 10. The service's journal; left out when it cannot be read.
  if (auto events = query_service_events(500, settings)) {
    if (auto added = add("service_events", "logs/service_events.log", std::move(*events)); !added) {
      return std::move(added).take_error();
    }
  }

  // 11. Finished in memory, then one new file renamed over the name.
  if (auto closed = zip.close(); !closed) return zv::err("zip finish: " + closed.error());
  // The lambda may hold zip by reference because write_new_file calls it before returning.
  if (auto written = write_new_file(target, [&zip](int fd) { return zip.write_to(fd); });
      !written) {
    return std::move(written).take_error();
  }
  return DiagnosticsBundle{zv::text::utf8_lossy(target.native()), std::move(*password)};
}

}  // namespace vorlix::support
