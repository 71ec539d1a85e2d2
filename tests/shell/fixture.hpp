// Helpers for the shell tests: private temporary folders, environment
// overrides and a permission table shaped like the program's.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "shell/app.hpp"
#include "shell/headless/headless.hpp"
#include "shell/permissions.hpp"
#include "tests/common/temp_dir.hpp"

namespace zv::shell {

inline void PrintTo(const CallReply& reply, std::ostream* os) {
  *os << (reply.ok ? "ok " : "error ") << reply.data;
}

}  // namespace zv::shell

namespace zv::shell::testing {

using zv::test::TempDir;

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline CommandGrant main_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  CommandGrant g;
  g.scope_ref = scope;
  g.window_patterns = {"main"};
  return g;
}

// The commands these tests call, granted to window "main" for our own
// content, plus the opener's https scope on one host.
inline PermissionTable test_table() {
  PermissionTable t;
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|minimize",
        "plugin:window|close", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize", "plugin:process|exit", "plugin:opener|open_path",
        "plugin:webview|internal_toggle_devtools", "plugin:updater|install"})
    t.allowed[key] = {main_grant()};
  t.allowed["plugin:window|title"] = {main_grant(), main_grant()};
  t.allowed["plugin:opener|open_url"] = {main_grant(1)};
  t.scopes[1].allow = {nlohmann::json{{"url", "https://id.example.com/**"}}};
  return t;
}

inline ShellConfig config_with_table(std::string identifier = "test.zv.shell") {
  auto config = headless::test_config(std::move(identifier));
  config.permissions = test_table();
  return config;
}

// Subscribes the page of window "main" to `event`.
inline void listen(headless::HeadlessBackend& backend, const std::string& event, int handler = 1) {
  auto reply = backend.call("plugin:event|listen", {{"event", event}, {"handler", handler}});
  ASSERT_TRUE(reply.ok) << reply.data;
}

}  // namespace zv::shell::testing
