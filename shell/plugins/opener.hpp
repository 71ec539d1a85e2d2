// Opens addresses and paths with the desktop's default handler. The page
// reaches it as "plugin:opener|open_url" (within the url patterns of the
// call's scopes); the core calls open_with_system directly.
#pragma once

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
  // Started detached with the target as its one argument; never a shell.
  std::string program = "/usr/bin/xdg-open";
};

class Opener : public Plugin {
 public:
  explicit Opener(OpenerOptions options = {});

  std::string_view name() const override { return "opener"; }
  std::string page_script() const override;
  bool on_command(std::string_view command, Invoke& call) override;

  // Starts the program on `target` and returns without waiting for it; the
  // error is the system's text when it cannot be started.
  Status open(std::string_view target) const;

 private:
  OpenerOptions options_;
};

std::unique_ptr<Plugin> opener(OpenerOptions options = {});

// Opens `target` with the registered opener's settings (the defaults when
// none is registered). Any thread; never blocks on the opened program.
Status open_with_system(const AppHandle& app, std::string_view target);

// Whether the {"url": "<glob>"} entries of these scopes admit `url`
// (a deny entry wins over an allow entry).
bool url_allowed(std::span<const GrantScope> scopes, std::string_view url);

}  // namespace zv::shell::plugins
