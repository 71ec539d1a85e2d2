/*
 * Lets the page end or restart the application by passing two commands on to the application
 * handle. Other commands return false and stay unanswered here.
 */
#include "shell/plugins/process.hpp"

#include <climits>

#include "shell/app_core.hpp"

namespace zv::shell::plugins {
namespace {

class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool on_command(std::string_view command, Invoke& call) override {
    if (command == "exit") {
      std::int64_t code = 0;
      const nlohmann::json* args = call.args();
      // A missing or null code means 0. Anything else must be an integer in int's range, or the
      // call is rejected and no exit is requested.
      if (args && args->is_object() && args->contains("code") && !(*args)["code"].is_null()) {
        auto c = detail::integer_arg(call, command, "code", INT_MIN, INT_MAX, "i32");
        if (!c) {
          call.reject(c.error());
          return true;
        }
        code = *c;
      }
      call.resolve(nlohmann::json());
      call.app().exit(static_cast<int>(code));
      return true;
    }
    if (command == "restart") {
      call.resolve(nlohmann::json());
      call.app().restart();
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }

}  // namespace zv::shell::plugins
