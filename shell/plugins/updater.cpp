/*
 * Fetches a release manifest, decides whether it offers a newer build for this platform, downloads
 * that installer to a file and checks its signature. Updater::build validates the settings and
 * creates an immutable Impl, which copies of an Updater share. The plug-in runs check and download
 * as tasks that do the blocking work through run_blocking_result. A check stores its Update under
 * a numeric rid, and a download must name such a rid, so the page never supplies an address or
 * signature itself. Shared holds these entries and the private download folder behind one mutex,
 * and running tasks keep it alive.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "base/async.hpp"
#include "base/http.hpp"
#include "base/json_strict.hpp"
#include "base/minisign.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/thread_safety.hpp"
#include "base/url.hpp"
#include "platform/private_files.hpp"
#include "shell/app_core.hpp"

namespace zv::shell::plugins {

namespace json = zv::json;

namespace {

std::string user_agent() { return fmt::format("zarn-shell-updater/{}", kShellVersion); }

// An address that does not parse counts as not https. Endpoints are tested when the updater is
// built, the installer address when it is offered and again before it is fetched, because
// download_to accepts an Update from any caller.
bool is_https(std::string_view url) {
  auto parsed = zv::url::Url::parse(url);
  return parsed && parsed->scheme() == "https";
}

using zv::text::os_error_text;

// ---- manifest ----

using PlatformEntry = ReleaseManifest::PlatformEntry;
using Manifest = ReleaseManifest;

// An object of platform entries, keys kept in document order.
json::Reader<std::vector<std::pair<std::string, PlatformEntry>>> platform_map() {
  // The inner lambda takes its own copy of this reader, since the returned Reader is used after
  // this function has ended.
  const json::Reader<PlatformEntry> entry = json::Record<PlatformEntry>("PlatformEntry")
                                                .field("url", &PlatformEntry::url)
                                                .field("signature", &PlatformEntry::signature);
  using Map = std::vector<std::pair<std::string, PlatformEntry>>;
  return json::Reader<Map>("a map", [entry](json::Context& cx, const json::Node& n, Map& out) {
    if (n.kind != json::Node::Kind::Object) return cx.fail_type(n, "a map");
    out.clear();
    for (const json::Member& m : n.members) {
      // A repeated platform key is an error, not an override, so at most one entry can match when
      // check() searches the list for its target.
      for (const auto& seen : out)
        if (seen.first == m.key) return cx.fail_duplicate(m);
      PlatformEntry e;
      if (!entry(cx, m.value, e)) return false;
      out.emplace_back(m.key, std::move(e));
    }
    // Tested after the members, so a fault inside an entry is reported ahead of the object's own
    // missing end.
    if (!n.closed) return cx.fail_syntax();
    return true;
  });
}

// Built once, on first use, and shared by later reads. The platforms go through platform_map
// because they need document order and the duplicate test.
const json::Record<Manifest>& manifest_record() {
  static const auto record = json::Record<Manifest>("Manifest")
                                 .field("version", &Manifest::version)
                                 .defaulted("notes", &Manifest::notes)
                                 .defaulted("pub_date", &Manifest::pub_date)
                                 .field("platforms", &Manifest::platforms, platform_map());
  return record;
}

// RFC 3339 date-time: 2026-03-01T12:00:00Z, with optional fraction and offset.
bool is_rfc3339(std::string_view s) {
  // Reads exactly n digits starting at `at` and tests the value against lo..hi. It returns false
  // when the text is too short, so callers need no length test of their own.
  auto digits = [&](std::size_t at, std::size_t n, int lo, int hi) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return v >= lo && v <= hi;
  };
  auto is = [&](std::size_t at, std::string_view chars) {
    return at < s.size() && chars.find(s[at]) != std::string_view::npos;
  };
  // The fixed part fills offsets 0 to 18. Seconds may be 60 to admit a leap second, and the
  // separator may be a lower-case t.
  if (!(digits(0, 4, 0, 9999) && is(4, "-") && digits(5, 2, 1, 12) && is(7, "-") &&
        digits(8, 2, 1, 31) && is(10, "Tt") && digits(11, 2, 0, 23) && is(13, ":") &&
        digits(14, 2, 0, 59) && is(16, ":") && digits(17, 2, 0, 60)))
    return false;
  // From here the position varies. In 2026-03-01T12:00:00.5+02:00 the fraction moves `at` from 19
  // to 21, the sign stands at 21, the offset's digits at 22 and 25, and 21 + 6 equals the length
  // of 27. A point without digits fails, as does text after the zone.
  std::size_t at = 19;
  if (is(at, ".")) {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (is(at, "Zz")) return at + 1 == s.size();
  return is(at, "+-") && digits(at + 1, 2, 0, 23) && is(at + 3, ":") && digits(at + 4, 2, 0, 59) &&
         at + 6 == s.size();
}

// write() may take only part of the data: if it accepts 4 of 10 bytes, the next turn offers the
// remaining 6. An interruption by a signal is retried and does not end the download.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("cannot write the download: {}", os_error_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Only space and tab separate words in a trusted comment; a line break would stay part of its word
// and keep it from matching.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Compares whole words, in whatever order they come. With version 0.14.0, the word 0.14.0-rc1 does
// not match, which a search for a substring would have accepted. Each turn removes the leading
// blanks and then one word, so the view shrinks until it is empty.
bool names_release(std::string_view trusted_comment, std::string_view version,
                   std::string_view target) {
  bool has_version = false, has_target = false;
  while (!trusted_comment.empty()) {
    while (!trusted_comment.empty() && is_blank(trusted_comment.front()))
      trusted_comment.remove_prefix(1);
    std::size_t n = 0;
    while (n < trusted_comment.size() && !is_blank(trusted_comment[n])) ++n;
    const std::string_view word = trusted_comment.substr(0, n);
    trusted_comment.remove_prefix(n);
    has_version = has_version || word == version;
    has_target = has_target || word == target;
  }
  return has_version && has_target;
}

namespace {}  // namespace

// ---- settings ----

Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& value) {
  // Null gets its own message, so that settings nobody supplied can be told apart from settings
  // that are malformed.
  if (value.is_null()) return err("updater settings missing");
  static const auto record = json::Record<UpdaterSettings>("UpdaterSettings")
                                 .field("endpoints", &UpdaterSettings::endpoints)
                                 .field("pubkey", &UpdaterSettings::pubkey);
  auto settings = json::read_value(nlohmann::json(value), record);
  if (!settings) return err("invalid updater settings: " + settings.error());
  return std::move(settings).value();
}

// The choice is made when the program is compiled, so a 32-bit x86 build on a 64-bit Linux machine
// still asks for linux-i686. The text must equal both the manifest's platform key and a word of
// the signed comment. A processor not listed here yields a name ending in -unknown.
std::string default_update_target() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return os + "-i686";
#elif defined(__arm__)
  return os + "-armv7";
#else
  return os + "-unknown";
#endif
}

// ---- facility ----

struct Updater::Impl {
  // Filled in by Updater::build and const from then on, so that copies of an Updater can share it
  // between threads without a lock.
  UpdaterSettings settings;
  SemVer current;
  std::string current_text;
  UpdaterOptions options;
  minisign::PublicKey key;
  // Both clients start as placeholders because Impl is created before the real ones are built;
  // build() replaces them or fails. They differ in one limit: only the manifest client has a total
  // timeout, since a large installer may rightly take long.
  http::Client client = http::Client::unavailable("not built");
  http::Client manifest_client = http::Client::unavailable("not built");

  Result<Manifest> fetch_manifest(const std::string& url, nlohmann::json& raw) const;
  Status check_release(const Update& update, const minisign::Signature& signature) const;
  Status fetch_installer(const Update& update, int fd, const ChunkCallback& on_chunk,
                         const DoneCallback& on_done) const;
  Status verify_written(int fd, const minisign::Signature& signature) const;
};

// Everything is validated before anything is moved into impl, so a failure returns no half-filled
// updater. The arguments are still intact while the checks and both client builds read them.
Result<Updater> Updater::build(UpdaterSettings settings, std::string current_version,
                               UpdaterOptions options) {
  auto impl = std::make_shared<Impl>();
  if (settings.endpoints.empty()) return err("updater settings name no endpoint");
  for (const auto& url : settings.endpoints)
    if (!is_https(url)) return err(fmt::format("updater endpoint is not https: {}", url));
  auto key = minisign::parse_public_key(settings.pubkey);
  if (!key) return err("invalid updater public key: " + key.error());
  auto current = parse_semver(current_version);
  if (!current) return err("invalid program version: " + current.error());
  auto client = http::Client::build({.connect_timeout = options.connect_timeout,
                                     .https_only = true,
                                     .extra_ca_pem = options.extra_ca_pem,
                                     .stall_timeout = options.stall_timeout});
  if (!client) return err("cannot build the updater's HTTP client: " + client.error());
  auto manifest_client = http::Client::build({.connect_timeout = options.connect_timeout,
                                              .total_timeout = options.manifest_timeout,
                                              .https_only = true,
                                              .extra_ca_pem = options.extra_ca_pem,
                                              .stall_timeout = options.stall_timeout});
  if (!manifest_client)
    return err("cannot build the updater's HTTP client: " + manifest_client.error());

  impl->settings = std::move(settings);
  impl->current = std::move(*current);
  impl->current_text = std::move(current_version);
  impl->options = std::move(options);
  // Results were tested above, so these dereferences have a value.
  impl->key = *key;
  impl->client = std::move(*client);
  impl->manifest_client = std::move(*manifest_client);
  return Updater(std::move(impl));
}

const UpdaterOptions& Updater::options() const { return impl_->options; }

// The same text is read twice: strictly into a Manifest, which drives the decisions, and then as
// general JSON, which is only passed on. If the second reading fails, `raw` keeps the value the
// caller gave it and the manifest still counts.
Result<Manifest> Updater::Impl::fetch_manifest(const std::string& url, nlohmann::json& raw) const {
  auto reply = manifest_client.send(http::Request::get(url)
                                        .header("Accept", "application/json")
                                        .header("User-Agent", user_agent())
                                        .limit(kManifestLimit));
  if (!reply)
    return err(
        fmt::format("cannot fetch the release manifest from {}: {}", url, reply.failure().message));
  if (!reply->is_success())
    return err(fmt::format("release manifest request to {} failed with status: {}", url,
                           http::status_text(reply->status)));
  const std::string text = reply->text();
  auto manifest = read_release_manifest(text);
  if (!manifest)
    return err(fmt::format("invalid release manifest from {}: {}", url, manifest.error()));
  auto parsed = json::parse(text);
  if (parsed) raw = std::move(parsed).value();
  return std::move(manifest).value();
}

Result<ReleaseManifest> read_release_manifest(std::string_view text) {
  auto manifest = json::read(text, manifest_record());
  if (!manifest) return plain(manifest.failure());
  // The parsed version is thrown away here; the point is that a returned manifest's version is
  // known to parse, which check() depends on.
  auto version = parse_semver(manifest->version);
  if (!version) return std::move(version).take_error();
  if (manifest->pub_date && !is_rfc3339(*manifest->pub_date))
    return err(
        fmt::format("pub_date {} is not an RFC 3339 date-time", json::quote(*manifest->pub_date)));
  return std::move(manifest).value();
}

Result<std::optional<Update>> Updater::check() const {
  Error last_error;
  // Only an address whose manifest cannot be fetched or read leads on to the next one. The first
  // valid manifest settles the matter, even when it offers nothing newer or has no build for this
  // target. The loop runs at least once, because build() refuses an empty list.
  for (const auto& url : impl_->settings.endpoints) {
    nlohmann::json raw;
    auto manifest = impl_->fetch_manifest(url, raw);
    if (!manifest) {
      last_error = std::move(manifest).take_error();
      continue;
    }
    // Dereferenced without a test because read_release_manifest has already parsed this same text.
    const SemVer offered = *parse_semver(manifest->version);
    // An equal or lower version is no offer: a program at 0.14.0 gets nothing from a manifest
    // naming 0.14.0 or 0.13.9.
    if (compare(offered, impl_->current) <= 0) return std::optional<Update>();

    const std::string& target = impl_->options.target;
    const PlatformEntry* entry = nullptr;
    for (const auto& [name, e] : manifest->platforms)
      if (name == target) entry = &e;
    if (!entry)
      return err(fmt::format("the release manifest from {} offers no build for {}", url, target));
    if (!is_https(entry->url))
      return err(
          fmt::format("the release manifest from {} names an installer address that is "
                      "not https",
                      url));
    // Parsed here only to refuse an unreadable signature before the update is offered; the Update
    // carries the text, and the download parses it again.
    if (auto sig = minisign::parse_signature(entry->signature); !sig)
      return err(fmt::format("the release manifest from {} carries an unreadable signature: {}",
                             url, sig.error()));

    // `entry` points into manifest->platforms, which the moves below leave alone, so the url and
    // signature can still be copied from it afterwards.
    Update update;
    update.current_version = impl_->current_text;
    update.version = std::move(manifest->version);
    update.notes = std::move(manifest->notes);
    update.pub_date = std::move(manifest->pub_date);
    update.target = target;
    update.url = entry->url;
    update.signature = entry->signature;
    update.raw_json = std::move(raw);
    return std::optional<Update>(std::move(update));
  }
  return last_error;
}

// The comment's own signature comes first, because its words prove nothing until the key is known
// to have signed them. The name test then refuses a properly signed installer that belongs to
// another version or platform.
Status Updater::Impl::check_release(const Update& update,
                                    const minisign::Signature& signature) const {
  if (auto st = minisign::verify_comment(key, signature); !st)
    return err("signature verification failed: " + st.error());
  if (!names_release(signature.trusted_comment, update.version, update.target))
    return err(fmt::format(
        "signature verification failed: the signed release is not {} for {} (trusted comment: {})",
        update.version, update.target, json::quote(signature.trusted_comment)));
  return {};
}

Status Updater::Impl::fetch_installer(const Update& update, int fd, const ChunkCallback& on_chunk,
                                      const DoneCallback& on_done) const {
  if (!is_https(update.url)) return err("the installer address is not https");
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) return err("signature verification failed: " + signature.error());
  // The signed comment names the release: nothing is fetched for an offer
  // whose version or build it does not name.
  if (auto st = check_release(update, *signature); !st) return st;
  // Set only for a prehashed signature, which can be checked piece by piece. Left empty for a
  // legacy one, it makes the end of this method call verify_written instead.
  std::optional<minisign::StreamCheck> stream;
  if (signature->algorithm == minisign::Algorithm::Prehashed) {
    auto started = minisign::StreamCheck::start(key, *signature);
    if (!started) return err("signature verification failed: " + started.error());
    stream = std::move(*started);
  }

  const std::uint64_t limit = options.max_installer_size;
  std::uint64_t received = 0;
  std::optional<Error> sink_error;
  http::Request request = http::Request::get(update.url)
                              .header("Accept", "application/octet-stream")
                              .header("User-Agent", user_agent());
  // Captures locals by reference, which works because the request is sent and finished inside this
  // method. Returning false stops the transfer, with the reason left in sink_error.
  request.on_body = [&](const http::Response& head, std::string_view piece) {
    if (!head.is_success()) return true;  // an error page: dropped, the status tells
    const std::optional<std::uint64_t> announced = head.content_length();
    // Both size tests come before the write, so the file never grows past the limit. With the
    // default limit of 536870912 bytes, a larger announced length is refused at the first piece,
    // before a byte is stored.
    received += piece.size();
    if (received > limit || (announced && *announced > limit)) {
      sink_error = err(fmt::format("the installer is larger than {} bytes", limit));
      return false;
    }
    if (announced && received > *announced) {
      sink_error =
          err(fmt::format("the installer is longer than the announced {} bytes", *announced));
      return false;
    }
    if (auto st = write_all(fd, piece); !st) {
      sink_error = std::move(st).take_error();
      return false;
    }
    // Hashed only after the write succeeded, so the check covers the same bytes, in the same
    // order, as the file received.
    if (stream) stream->update(piece);
    if (on_chunk) on_chunk(piece.size(), announced);
    return true;
  };
  auto reply = client.send(request);
  // Looked at before the reply, so that the caller learns the precise reason the body was refused
  // and not just that the transfer was stopped.
  if (sink_error) return std::move(*sink_error);
  if (!reply) return plain(reply.failure());
  if (!reply->is_success())
    return err(
        fmt::format("Download request failed with status: `{}`", http::status_text(reply->status)));
  // Marks the end of the transfer only. The signature can still fail after it, so a listener must
  // wait for the returned status before using the file.
  if (on_done) on_done();
  Status checked = stream ? stream->finish() : verify_written(fd, *signature);
  if (!checked) return err("signature verification failed: " + checked.error());
  return {};
}

Status Updater::Impl::verify_written(int fd, const minisign::Signature& signature) const {
  // A legacy signature covers the bytes themselves: the written file is
  // mapped, not copied, and checked as it lies on disk.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is checked as empty data without a mapping.
  if (size == 0) return minisign::verify(key, signature, {});
  // Maps from offset 0, so the descriptor's position after the writes does not matter. The
  // descriptor must be open for reading as well as writing.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return err(os_error_text(errno));
  Status checked = minisign::verify(key, signature, {static_cast<const char*>(map), size});
  ::munmap(map, size);
  return checked;
}

Status Updater::download_to(const Update& update, int fd, const ChunkCallback& on_chunk,
                            const DoneCallback& on_done) const {
  return impl_->fetch_installer(update, fd, on_chunk, on_done);
}

Result<Updater> obtain_updater(const AppHandle& app) {
  // Settings are read and validated on every call, so a configuration fault shows up as an error
  // of the command that needed the updater.
  auto settings = read_updater_settings(app.plugin_settings("updater"));
  if (!settings) return std::move(settings).take_error();
  UpdaterOptions options;
  if (auto* plugin = app.plugin<UpdaterPlugin>()) options = plugin->options();
  return Updater::build(std::move(*settings), app.version(), std::move(options));
}

// ---- plug-in ----

struct UpdaterPlugin::Shared {
  struct Entry {
    Update update;
    std::filesystem::path file;  // the verified download, once there is one
  };

  static constexpr std::string_view kFolderPrefix = "zarn-updater-";

  explicit Shared(UpdaterOptions o) : options(std::move(o)) {}
  // Runs when the last owner lets go. Tasks hold a shared_ptr too, so the folder outlasts the
  // plug-in object while a download is still writing into it.
  ~Shared() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  std::filesystem::path root() const {
    if (!options.download_root.empty()) return options.download_root;
    // TMPDIR counts only as an absolute path; unset, empty or relative values give /tmp. setup()
    // sweeps the same root, which is how it finds the folders of earlier runs.
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
  }

  // A folder only this user can enter, made once per run; the process id in
  // its name tells a later start whose it is.
  Result<std::filesystem::path> private_dir() {
    // Held across the creation, so two first downloads at once cannot make two folders. After a
    // failure `dir` stays empty and the next download tries again.
    zv::MutexLock lock(m);
    if (!dir.empty()) return dir;
    // For process 4242 the template is zarn-updater-4242-XXXXXX, and mkdtemp replaces the six X in
    // place. The prefix and number must keep this form, because setup() reads the process id back
    // from the name.
    std::string path = (root() / fmt::format("{}{}-XXXXXX", kFolderPrefix, ::getpid())).string();
    if (!::mkdtemp(path.data()))  // mode 0700, never an existing folder
      return err(fmt::format("cannot create the download folder: {}", os_error_text(errno)));
    dir = path;
    return dir;
  }

  // Const since construction, so it is read without taking m.
  const UpdaterOptions options;
  zv::Mutex m;
  std::uint32_t next_rid GUARDED_BY(m) = 1;
  std::uint64_t next_file GUARDED_BY(m) = 1;
  std::map<std::uint32_t, Entry> entries GUARDED_BY(m);
  std::filesystem::path dir GUARDED_BY(m);
};

UpdaterPlugin::UpdaterPlugin(async::Executor ex, UpdaterOptions options)
    : ex_(std::move(ex)), shared_(std::make_shared<Shared>(std::move(options))) {}

UpdaterPlugin::~UpdaterPlugin() = default;

Status UpdaterPlugin::setup(const AppHandle&) {
  // The folders of runs that were killed before they could remove theirs.
  zv::platform::sweep_ended_runs(shared_->root(), [](std::string_view name) {
    return zv::platform::pid_after_prefix(name, Shared::kFolderPrefix);
  });
  return {};
}

const UpdaterOptions& UpdaterPlugin::options() const { return shared_->options; }

std::filesystem::path UpdaterPlugin::download_dir() const {
  zv::MutexLock lock(shared_->m);
  return shared_->dir;
}

namespace {

nlohmann::ordered_json update_record(std::uint32_t rid, const Update& u) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rid"] = rid;
  out["currentVersion"] = u.current_version;
  out["version"] = u.version;
  // A missing date or note is sent as null, so the record has the same keys for every update.
  out["date"] = u.pub_date ? nlohmann::ordered_json(*u.pub_date) : nlohmann::ordered_json();
  out["body"] = u.notes ? nlohmann::ordered_json(*u.notes) : nlohmann::ordered_json();
  // raw_json has a different JSON type from the record, so it is carried over through its text.
  out["rawJson"] = nlohmann::ordered_json::parse(u.raw_json.dump());
  return out;
}

// Answers the call in one of three ways: rejected with the error, null when nothing newer exists,
// or the update record.
void finish_check(Invoke& call, const Result<std::optional<Update>>& offer,
                  UpdaterPlugin::Shared& shared) {
  if (!offer) return call.reject(offer.error());
  if (!*offer) return call.resolve(nlohmann::json());
  std::uint32_t rid = 0;
  {
    // The entry is stored before the page is told its rid, so a download sent straight after the
    // answer finds it.
    zv::MutexLock lock(shared.m);
    rid = shared.next_rid++;
    shared.entries[rid] = UpdaterPlugin::Shared::Entry{**offer, {}};
  }
  call.resolve(update_record(rid, **offer));
}

// The jobs capture by reference only: g++ 12 destroys a lambda that is a
// temporary of a co_await operand twice (see base/async.hpp).
async::Task<void> run_check(Invoke call, Updater updater,
                            std::shared_ptr<UpdaterPlugin::Shared> shared) {
  // The job's reference to `updater` stays valid because the coroutine took it by value and keeps
  // it in its frame while it waits.
  auto offer = co_await async::run_blocking_result([&updater] { return updater.check(); });
  finish_check(call, offer, *shared);
}

// Downloads into a new file of the private folder and keeps it with the
// update once its signature holds; anything else removes the file.
Status download_into_private_dir(const Updater& updater, const Update& update, std::uint32_t rid,
                                 const std::string& channel, const AppHandle& app,
                                 UpdaterPlugin::Shared& shared) {
  // private_dir() takes the mutex itself and has released it before the block below locks it
  // again.
  auto dir = shared.private_dir();
  if (!dir) return std::move(dir).take_error();
  std::filesystem::path file;
  {
    zv::MutexLock lock(shared.m);
    // The counter keeps repeated downloads of one update apart: the first two files of rid 3 might
    // be installer-3-1 and installer-3-2.
    file = *dir / fmt::format("installer-{}-{}", rid, shared.next_file++);
  }
  // O_EXCL and O_NOFOLLOW insist on a new file and never open an existing one or follow a link.
  // Read access is needed to map the file for a legacy signature.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(fmt::format("cannot create the download file: {}", os_error_text(errno)));

  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    nlohmann::json event = {{"event", "progress"},
                            {"chunkLength", length},
                            {"contentLength", total ? nlohmann::json(*total) : nlohmann::json()}};
    app.emit(channel, event);
  };
  auto on_done = [&] { app.emit(channel, nlohmann::json{{"event", "finished"}}); };
  Status st = updater.download_to(update, fd, on_chunk, on_done);
  // The file is closed whatever the outcome. A failed close turns a success into an error, since
  // data may not have reached the disk, but it does not hide an earlier error.
  if (::close(fd) != 0 && st)
    st = err(fmt::format("cannot write the download: {}", os_error_text(errno)));
  std::error_code ec;
  if (!st) {
    std::filesystem::remove(file, ec);
    return st;
  }
  std::filesystem::path replaced;
  {
    zv::MutexLock lock(shared.m);
    // A repeated download replaces the entry's file only after the new one is verified, so a
    // failed attempt leaves the earlier file in place. The old file is removed outside the lock;
    // on the first download there is none.
    replaced = std::exchange(shared.entries[rid].file, file);  // entries are never dropped
  }
  if (!replaced.empty()) std::filesystem::remove(replaced, ec);
  return {};
}

void finish_download(Invoke& call, const Status& outcome) {
  if (!outcome) return call.reject(outcome.error());
  // Success is answered with null: the page learns that the file was verified, but not where it
  // lies.
  call.resolve(nlohmann::json());
}

// Everything the job refers to is a by-value parameter, so it lives in the coroutine frame until
// the download ends. `shared` also keeps the private folder from being removed meanwhile.
async::Task<void> run_download(Invoke call, Updater updater, Update update, std::uint32_t rid,
                               std::string channel, std::shared_ptr<UpdaterPlugin::Shared> shared) {
  auto outcome = co_await async::run_blocking_result([&] {
    return download_into_private_dir(updater, update, rid, channel, call.app(), *shared);
  });
  finish_download(call, outcome);
}

// Checking and downloading both need the updater; a call that finds it
// missing is rejected here.
std::optional<Updater> updater_for(Invoke& call) {
  // An empty result means the call has already been rejected, so the caller must return without
  // answering it again.
  auto updater = obtain_updater(call.app());
  if (!updater) {
    call.reject(updater.error());
    return std::nullopt;
  }
  return std::move(*updater);
}

}  // namespace

// True means the command was recognised and answered or will be, a rejection included. False is
// for names the plug-in does not know, and the call is then left unanswered here.
bool UpdaterPlugin::on_command(std::string_view command, Invoke& call) {
  if (command == "check") {
    check(call);
    return true;
  }
  if (command == "download") {
    download(call);
    return true;
  }
  if (command == "install" || command == "download_and_install") {
    // Installing needs the privileged service; only the program's own
    // command may hand it a verified installer.
    call.reject(
        fmt::format("Command plugin:updater|{} is not available: updates are installed "
                    "by the program itself",
                    command));
    return true;
  }
  return false;
}

void UpdaterPlugin::check(Invoke& call) {
  auto updater = updater_for(call);
  if (!updater) return;
  // The call moves into the task, which answers it later; it must not be used here after this.
  async::spawn(ex_, run_check(std::move(call), std::move(*updater), shared_));
}

void UpdaterPlugin::download(Invoke& call) {
  constexpr std::string_view kCommand = "download";
  // The range makes the later casts to 32 bits lossless. Rids are given out from 1, so 0 passes
  // this test but is then reported as unknown.
  auto rid = detail::integer_arg(call, kCommand, "rid", 0, UINT32_MAX, "u32");
  if (!rid) {
    call.reject(rid.error());
    return;
  }
  auto channel = detail::string_arg(call, kCommand, "onEvent");
  if (!channel) {
    call.reject(channel.error());
    return;
  }
  // Progress goes out as events of this name: only a download channel of
  // its own, never a name the core's other events use.
  constexpr std::string_view kChannelPrefix = "updater://download/";
  if (!channel->starts_with(kChannelPrefix) || channel->size() == kChannelPrefix.size()) {
    call.reject(fmt::format(
        "invalid args `onEvent` for command `download`: expected a channel {}<id>, got {}",
        kChannelPrefix,
        nlohmann::json(*channel).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return;
  }
  std::optional<Update> update;
  {
    zv::MutexLock lock(shared_->m);
    auto it = shared_->entries.find(static_cast<std::uint32_t>(*rid));
    // Copied under the lock, so the task works on its own Update and needs the mutex only briefly
    // for the file name and the result.
    if (it != shared_->entries.end()) update = it->second.update;
  }
  if (!update) {
    call.reject(fmt::format("no checked update with rid {}", *rid));
    return;
  }
  auto updater = updater_for(call);
  if (!updater) return;
  async::spawn(ex_, run_download(std::move(call), std::move(*updater), std::move(*update),
                                 static_cast<std::uint32_t>(*rid), std::move(*channel), shared_));
}

std::unique_ptr<Plugin> updater(async::Executor ex, UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(ex), std::move(options));
}

}  // namespace zv::shell::plugins
