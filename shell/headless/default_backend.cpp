// Tests link this library in place of the window system.
#include "shell/backend.hpp"
#include "shell/headless/headless.hpp"

namespace zv::shell {

std::unique_ptr<Backend> make_default_backend() {
  return std::make_unique<headless::HeadlessBackend>();
}

std::optional<std::string> default_backend_webview_version() { return std::nullopt; }

bool default_backend_allows_automation() { return false; }

}  // namespace zv::shell
