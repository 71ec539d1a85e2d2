#include "shell/plugins/opener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "shell/detail/app_core.hpp"

extern char** environ;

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

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace

Opener::Opener(OpenerOptions options) : options_(std::move(options)) {}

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the opened program must not share our terminal signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::string program = options_.program;
  std::string arg(target);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(os_error(rc));
  // Reap it without making the caller wait: some openers stay until the
  // opened program ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::unique_ptr<Plugin> opener(OpenerOptions options) {
  return std::make_unique<Opener>(std::move(options));
}

Status open_with_system(const AppHandle& app, std::string_view target) {
  if (auto* registered = app.plugin<Opener>()) return registered->open(target);
  return Opener().open(target);
}

bool url_allowed(std::span<const GrantScope> scopes, std::string_view url) {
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
