// The shell's own plug-ins: "event" (the page's listeners) and "window"
// (the frame buttons and the drag region of the calling window).
#include <cstdint>

#include "shell/app_core.hpp"

namespace zv::shell::detail {
namespace {

// Keeps the core's listener table: window label, then event name, then handler ids. The label
// comes from the call, not from its arguments, so a page changes only its own window's entries.
// For example, listen with event "saved" and handler 7 from "main" stores 7 under main/saved.
class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(AppCore& core) : core_(core) {}
  std::string_view name() const override { return "event"; }

  // True means the call was taken and answered, also when the answer is an error; false leaves an
  // unknown command unanswered.
  bool on_command(std::string_view command, Invoke& call) override {
    if (command == "listen") {
      auto event = string_arg(call, command, "event");
      if (!event) return reply_error(call, event.error());
      auto id = integer_arg(call, command, "handler", 0, UINT32_MAX, "u32");
      if (!id) return reply_error(call, id.error());
      // Reached only after both arguments passed, so a bad call stores nothing. The range check
      // makes the cast lossless, and the set keeps a repeated id once.
      core_.listeners[call.window_label()][*event].insert(static_cast<std::uint64_t>(*id));
      call.resolve(nlohmann::json(*id));
      return true;
    }
    if (command == "unlisten") {
      auto event = string_arg(call, command, "event");
      if (!event) return reply_error(call, event.error());
      auto id = integer_arg(call, command, "eventId", 0, UINT32_MAX, "u32");
      if (!id) return reply_error(call, id.error());
      // Uses find rather than indexing, so an unknown window or event adds no entry; the call
      // still resolves with null. Removing the last id drops the event name too.
      auto window = core_.listeners.find(call.window_label());
      if (window != core_.listeners.end()) {
        auto it = window->second.find(*event);
        if (it != window->second.end()) {
          it->second.erase(static_cast<std::uint64_t>(*id));
          if (it->second.empty()) window->second.erase(it);
        }
      }
      call.resolve(nlohmann::json());
      return true;
    }
    return false;
  }

 private:
  // Returns true so that a failed argument check can reject and report the call as taken in one
  // statement.
  static bool reply_error(Invoke& call, const std::string& text) {
    call.reject(text);
    return true;
  }
  AppCore& core_;
};

class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(AppCore& core) : core_(core) {}
  std::string_view name() const override { return "window"; }

  bool on_command(std::string_view command, Invoke& call) override {
    const std::string& label = call.window_label();
    // Starts as success, which is what the page gets when the toggle below is skipped.
    Status st;
    if (command == "minimize") {
      st = core_.backend->window_action(label, WindowAction::Minimize);
    } else if (command == "close") {
      // Goes through the core, not straight to the backend, so the close can be prevented.
      st = core_.request_close(label);
    } else if (command == "start_dragging") {
      st = core_.backend->window_action(label, WindowAction::StartDragging);
    } else if (command == "internal_toggle_maximize") {
      // A double press on the drag region; a window that may not be
      // maximised stays as it is.
      const WindowConfig* config = core_.window_config(label);
      // With maximizable true but resizable false nothing happens and the call still resolves. A
      // window without a config is treated the same way.
      if (config && config->maximizable && config->resizable)
        st = core_.backend->window_action(label, WindowAction::ToggleMaximize);
    } else {
      return false;
    }
    if (st)
      call.resolve(nlohmann::json());
    else
      call.reject(st.error());
    return true;
  }

 private:
  AppCore& core_;
};

}  // namespace

// The plug-in keeps a plain reference, so the core must outlive it; the core's own plug-in list
// fits that.
std::unique_ptr<Plugin> make_event_plugin(AppCore& core) {
  return std::make_unique<EventPlugin>(core);
}

std::unique_ptr<Plugin> make_window_plugin(AppCore& core) {
  return std::make_unique<WindowPlugin>(core);
}

}  // namespace zv::shell::detail
