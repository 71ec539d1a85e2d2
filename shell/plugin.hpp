// A shell plug-in: set up with the application, told about windows and the
// end of the run, and addressed by the page as "plugin:<name>|<command>"
// once the permission table admits the call.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace zv::shell {

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The name between "plugin:" and "|".
  virtual std::string_view name() const = 0;

  // Called by Builder::build, in registration order, before any window
  // exists. A failure fails the build.
  virtual Status setup(const AppHandle& app) {
    (void)app;
    return {};
  }

  // A document-start script for the page of window "main" (or empty).
  virtual std::string page_script() const { return {}; }

  // Main thread, just before a window is created; may adjust its config.
  virtual void on_window_config(WindowConfig& config) { (void)config; }
  // Main thread, for every event of every window, after the application's
  // window-event handler.
  virtual void on_window_event(const Window& window, const WindowEvent& event) {
    (void)window;
    (void)event;
  }
  // Main thread, once the loop ended (before App::run returns).
  virtual void on_exit(const AppHandle& app) { (void)app; }

  // Main thread: a page call admitted by the gate, `command` being the part
  // after "|". Return false for a command the plug-in does not have (the
  // shell then answers "Command {name} not found"); otherwise answer through
  // `call`, now or later.
  virtual bool on_command(std::string_view command, Invoke& call) {
    (void)command;
    (void)call;
    return false;
  }
};

}  // namespace zv::shell
