#include "shell/plugins/opener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "base/thread_safety.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "shell/app_core.hpp"

namespace zv::shell::plugins {
namespace {

// Hands plain link clicks that would open a new browsing context (or a
// modified click) to open_url instead of letting the page navigate.
constexpr std::string_view kLinkScript = R"JS((() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((el) => el instanceof HTMLAnchorElement);
    if (!link || !link.hasAttribute('href') || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let scheme;
    try { scheme = new URL(link.href).protocol; } catch (_) { return; }
    if (!schemes.includes(scheme)) return;
    event.preventDefault();
    window.__ZARN_SHELL__.invoke('plugin:opener|open_url', { url: link.href }).catch(() => {});
  });
})();)JS";

constexpr std::string_view kPagePrefix = "open-";

Result<std::filesystem::path> page_folder(const OpenerOptions& options) {
  if (!options.page_folder.empty()) return options.page_folder;
  auto runtime = detail::runtime_dir();
  if (!runtime) return std::move(runtime).take_error();
  return runtime->path / "zv-open";
}

}  // namespace

// The hand-over pages of one opener and what removes them: a thread of its
// own, started with the first page, that sees the pages read (inotify) and
// their time run out.
class HandoverPages {
 public:
  using Clock = std::chrono::steady_clock;

  HandoverPages() = default;
  HandoverPages(const HandoverPages&) = delete;
  HandoverPages& operator=(const HandoverPages&) = delete;
  ~HandoverPages() {
    remove_all();
    {
      zv::MutexLock lock(m_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : {inotify_, wake_r_, wake_w_})
      if (fd >= 0) ::close(fd);
  }

  // The thread and its descriptors, once. Error: the system's text.
  Status start() {
    zv::MutexLock lock(m_);
    if (thread_.joinable()) return {};
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return err(zv::text::os_error_text(errno));
    wake_r_ = p[0];
    wake_w_ = p[1];
    // Without inotify the pages still go at their time and at exit.
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return err(e.what());
    }
    return {};
  }

  // A page just written, before its opener program starts.
  std::uint64_t add(const std::filesystem::path& page, Clock::time_point deadline) {
    zv::MutexLock lock(m_);
    const std::uint64_t id = next_id_++;
    Page& p = pages_[id];
    p.path = page;
    p.deadline = deadline;
    if (inotify_ >= 0) p.watch = ::inotify_add_watch(inotify_, page.c_str(), IN_CLOSE_NOWRITE);
    wake();  // a nearer deadline than the one the thread waits for
    return id;
  }

  // The opener program of page `id` has ended: after a failure nothing was
  // handed over and the page goes; else its next read is the browser's.
  void opener_ended(std::uint64_t id, std::optional<int> exit_code) {
    zv::MutexLock lock(m_);
    // The reads so far were the opener's own (it reads the page to learn
    // its type): seen before the page counts as handed over.
    read_events_locked();
    auto it = pages_.find(id);
    if (it == pages_.end()) return;
    if (exit_code != 0)
      drop_locked(it);
    else
      it->second.opener_ended = true;
  }

  void remove(std::uint64_t id) {
    zv::MutexLock lock(m_);
    if (auto it = pages_.find(id); it != pages_.end()) drop_locked(it);
  }

  void remove_all() {
    zv::MutexLock lock(m_);
    while (!pages_.empty()) drop_locked(pages_.begin());
  }

 private:
  struct Page {
    std::filesystem::path path;
    Clock::time_point deadline;
    int watch = -1;
    bool opener_ended = false;
  };

  void wake() {
    const char c = 0;
    if (wake_w_ < 0) return;
    [[maybe_unused]] const auto n = ::write(wake_w_, &c, 1);
  }

  void drop_locked(std::map<std::uint64_t, Page>::iterator it) REQUIRES(m_) {
    std::error_code ec;
    std::filesystem::remove(it->second.path, ec);
    if (it->second.watch >= 0) ::inotify_rm_watch(inotify_, it->second.watch);
    pages_.erase(it);
  }

  // Every queued event: a page read to its end after its opener ended goes.
  void read_events_locked() REQUIRES(m_) {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        auto it = std::find_if(pages_.begin(), pages_.end(),
                               [&](const auto& p) { return p.second.watch == e->wd; });
        if (it == pages_.end()) continue;
        if (e->mask & IN_IGNORED) {
          it->second.watch = -1;  // removed by someone else
          std::error_code ec;
          if (!std::filesystem::exists(it->second.path, ec)) pages_.erase(it);
        } else if ((e->mask & IN_CLOSE_NOWRITE) && it->second.opener_ended) {
          drop_locked(it);
        }
      }
    }
  }

  void loop() {
    for (;;) {
      int timeout = -1;
      {
        zv::MutexLock lock(m_);
        if (stopping_) return;
        read_events_locked();
        const auto now = Clock::now();
        for (auto it = pages_.begin(); it != pages_.end();) {
          auto next = std::next(it);
          if (it->second.deadline <= now) drop_locked(it);
          it = next;
        }
        for (const auto& [id, page] : pages_) {
          const auto left =
              std::chrono::ceil<std::chrono::milliseconds>(page.deadline - now).count();
          const int ms = static_cast<int>(std::min<long long>(left, INT_MAX));
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      pollfd fds[2] = {{wake_r_, POLLIN, 0}, {inotify_, POLLIN, 0}};
      if (::poll(fds, inotify_ >= 0 ? 2 : 1, timeout) > 0 && fds[0].revents) {
        char sink[64];
        while (::read(wake_r_, sink, sizeof sink) > 0) {
        }
      }
    }
  }

  zv::Mutex m_;
  std::map<std::uint64_t, Page> pages_ GUARDED_BY(m_);
  std::uint64_t next_id_ GUARDED_BY(m_) = 0;
  bool stopping_ GUARDED_BY(m_) = false;
  // Set once by start(), before the thread runs.
  int inotify_ = -1, wake_r_ = -1, wake_w_ = -1;
  std::thread thread_;
};

Opener::Opener(OpenerOptions options)
    : options_(std::move(options)), pages_(std::make_shared<HandoverPages>()) {}

Opener::~Opener() { pages_->remove_all(); }

void Opener::on_exit(const AppHandle&) { pages_->remove_all(); }

Status Opener::setup(const AppHandle&) {
  // Pages a run that was killed could not remove: "open-{pid}-{n}.html" of a
  // process that no longer runs. The folder is only looked at, never made.
  if (auto folder = page_folder(options_)) {
    zv::platform::sweep_ended_runs(*folder, [](std::string_view name) -> std::optional<long> {
      if (!name.ends_with(".html")) return std::nullopt;
      return zv::platform::pid_after_prefix(name, kPagePrefix);
    });
  }
  return {};
}

std::string Opener::page_script() const { return std::string(kLinkScript); }

bool Opener::on_command(std::string_view command, Invoke& call) {
  if (command != "open_url") return false;
  auto url = detail::string_arg(call, command, "url");
  if (!url) {
    call.reject(url.error());
    return true;
  }
  auto with = detail::optional_string_arg(call, command, "with");
  if (!with) {
    call.reject(with.error());
    return true;
  }
  // Opening with a program the page names would let the page start any
  // program: refused, as an address outside the patterns is.
  if (*with) {
    call.reject(fmt::format("Not allowed to open url {} with {}", *url, **with));
    return true;
  }
  std::vector<GrantScope> scopes = call.command_scopes();
  if (call.global_scope()) scopes.push_back(*call.global_scope());
  if (!url_allowed(scopes, *url)) {
    call.reject(fmt::format("Not allowed to open url {}", *url));
    return true;
  }
  if (auto st = open(*url); !st)
    call.reject(st.error());
  else
    call.resolve(nlohmann::json());
  return true;
}

Status Opener::open(std::string_view target) const {
  // A leading "-" would be read as an option by the opener program.
  if (target.empty() || target.front() == '-')
    return err(fmt::format("refusing to open \"{}\"", target));
  // Detached: its own session, standard streams on /dev/null, none of our
  // descriptors (a browser it starts must not hold our connections).
  return zv::platform::spawn_detached(options_.program, {std::string(target)});
}

Status Opener::open_private(std::string_view url) const {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return err(fmt::format("refusing to open \"{}\"", url));
  auto folder = page_folder(options_);
  if (!folder) return err("cannot hand over the address: " + folder.error());
  auto dir = zv::platform::PrivateDir::open(*folder);
  if (!dir)
    return err(fmt::format("cannot hand over the address: {}: {}", folder->string(), dir.error()));
  // Pages a run that ended early left behind.
  std::error_code ec;
  const auto stale = std::filesystem::file_time_type::clock::now() - options_.page_lifetime;
  for (const auto& entry : std::filesystem::directory_iterator(dir->path(), ec)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(kPagePrefix) && file.ends_with(".html") &&
        entry.last_write_time(ec) < stale)
      std::filesystem::remove(entry.path(), ec);
  }
  if (auto st = pages_->start(); !st) return err("cannot hand over the address: " + st.error());
  static std::atomic<unsigned> serial{0};
  const std::string name =
      fmt::format("{}{}-{}.html", kPagePrefix, ::getpid(), serial.fetch_add(1));
  const std::filesystem::path page = dir->file(name);
  if (auto st = dir->write_file(name, forwarding_page(url)); !st)
    return err(fmt::format("cannot hand over the address: {}: {}", page.string(), st.error()));
  const auto id = pages_->add(
      page, HandoverPages::Clock::now() +
                std::chrono::duration_cast<HandoverPages::Clock::duration>(options_.page_lifetime));
  // Started as open() starts it; the page's path is absolute, never an option.
  std::weak_ptr<HandoverPages> pages = pages_;
  Status opened = zv::platform::spawn_detached(options_.program, {page.string()},
                                               [pages, id](std::optional<int> exit_code) {
                                                 if (auto alive = pages.lock())
                                                   alive->opener_ended(id, exit_code);
                                               });
  if (!opened) pages_->remove(id);  // nothing was started
  return opened;
}

std::unique_ptr<Plugin> opener(OpenerOptions options) {
  return std::make_unique<Opener>(std::move(options));
}

Status open_with_system(const AppHandle& app, std::string_view target) {
  if (auto* registered = app.plugin<Opener>()) return registered->open(target);
  return Opener().open(target);
}

Status open_private_with_system(const AppHandle& app, std::string_view url) {
  if (auto* registered = app.plugin<Opener>()) return registered->open_private(url);
  // Its pages must outlive this call: an opener for the rest of the process.
  static Opener fallback;
  return fallback.open_private(url);
}

std::string forwarding_page(std::string_view url) {
  const std::string href = zv::text::html_escape(url);
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title></title></head>\n"
      "<body><a href=\"{0}\">Weiter</a></body></html>\n",
      href);
}

bool url_allowed(std::span<const GrantScope> scopes, std::string_view url) {
  if (url.size() > kMaxPageUrl) return false;
  auto pattern_of = [](const nlohmann::json& entry) -> const std::string* {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find("url");
    return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  for (const auto& scope : scopes)
    for (const auto& entry : scope.deny)
      if (auto* p = pattern_of(entry); p && glob_match(*p, url)) return false;
  for (const auto& scope : scopes)
    for (const auto& entry : scope.allow)
      if (auto* p = pattern_of(entry); p && glob_match(*p, url)) return true;
  return false;
}

}  // namespace zv::shell::plugins
