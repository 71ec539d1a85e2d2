#include "shell/plugins/opener.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "shell/detail/app_core.hpp"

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

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::filesystem::path> page_folder(const OpenerOptions& options) {
  if (!options.page_folder.empty()) return options.page_folder;
  auto runtime = detail::runtime_dir();
  if (!runtime) return std::move(runtime).take_error();
  return runtime->path / "zv-open";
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
    if (file.starts_with("open-") && file.ends_with(".html") && entry.last_write_time(ec) < stale)
      std::filesystem::remove(entry.path(), ec);
  }
  static std::atomic<unsigned> serial{0};
  const std::string name = fmt::format("open-{}-{}.html", ::getpid(), serial.fetch_add(1));
  const std::filesystem::path page = dir->file(name);
  if (auto st = dir->write_file(name, forwarding_page(url)); !st)
    return err(fmt::format("cannot hand over the address: {}: {}", page.string(), st.error()));
  Status opened = open(page.native());
  // The browser reads the page some time after the opener started; it goes
  // once that time has surely passed (at once when nothing was started).
  const auto lifetime = opened ? options_.page_lifetime : std::chrono::milliseconds(0);
  std::thread([page, lifetime] {
    std::this_thread::sleep_for(lifetime);
    std::error_code failed;
    std::filesystem::remove(page, failed);
  }).detach();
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
  return Opener().open_private(url);
}

std::string forwarding_page(std::string_view url) {
  const std::string href = html_escaped(url);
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
