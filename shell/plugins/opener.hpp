// Opens addresses and paths with the desktop's default handler. The page
// reaches it as "plugin:opener|open_url" (within the url patterns of the
// call's scopes); the core calls open_with_system directly.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"

namespace zv::shell::plugins {

struct OpenerOptions {
  // Started detached with the target as its one argument; never a shell,
  // none of our descriptors.
  std::string program = "/usr/bin/xdg-open";
  // Where open_private puts its pages (a private folder; empty: "zv-open" in
  // the per-user runtime folder), and how long a page stays there at most.
  std::filesystem::path page_folder;
  std::chrono::milliseconds page_lifetime{120'000};
};

class HandoverPages;

class Opener : public Plugin {
 public:
  explicit Opener(OpenerOptions options = {});

  std::string_view name() const override { return "opener"; }
  std::string page_script() const override;
  bool on_command(std::string_view command, Invoke& call) override;

  // Starts the program on `target` and returns without waiting for it; the
  // error is the system's text when it cannot be started.
  Status open(std::string_view target) const;

  // For an address that carries a secret (a sign-in state, a token): the
  // address goes into a page of mode 0600 in a private folder that forwards
  // the browser to it, and the program opens the page by its path, so the
  // address is on no command line. Only http and https addresses.
  //
  // The page holds the secret on disk, so it goes as soon as it has been
  // handed over: when the program fails (or cannot be started) at once;
  // once the program has ended, at the first read of the page after that
  // (the browser's: a desktop opener reads the page itself to learn its
  // type, then leaves it to the browser); after page_lifetime at the
  // latest; and with this opener (at the application's exit) in any case.
  Status open_private(std::string_view url) const;

  // At start: the pages of earlier runs that were killed go.
  Status setup(const AppHandle& app) override;
  // Main thread, at exit: the pages still there go.
  void on_exit(const AppHandle& app) override;
  ~Opener() override;

 private:
  OpenerOptions options_;
  std::shared_ptr<HandoverPages> pages_;
};

std::unique_ptr<Plugin> opener(OpenerOptions options = {});

// Opens `target` with the registered opener's settings (the defaults when
// none is registered). Any thread; never blocks on the opened program.
Status open_with_system(const AppHandle& app, std::string_view target);
// The same through Opener::open_private.
Status open_private_with_system(const AppHandle& app, std::string_view url);

// The page open_private writes for `url`.
std::string forwarding_page(std::string_view url);

// Addresses from the page longer than this are refused before any pattern
// is matched (matching takes memory in proportion to the address).
inline constexpr std::size_t kMaxPageUrl = 64 * 1024;

// Whether the {"url": "<glob>"} entries of these scopes admit `url`
// (a deny entry wins over an allow entry; nothing longer than kMaxPageUrl).
bool url_allowed(std::span<const GrantScope> scopes, std::string_view url);

}  // namespace zv::shell::plugins
