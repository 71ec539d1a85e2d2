// Keeps one running instance per user. The first start holds a lock file
// and listens on a Unix socket (both in $XDG_RUNTIME_DIR, mode 0600); a
// later start hands its arguments, working folder and launch (its
// DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN) over and exits. The first
// instance notes the launch for its next window focus, then calls the
// handler. When
// the session's runtime folder is missing or not private, both live in a
// private folder of ours under the temporary folder, and the first instance
// logs an error record saying so.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace zv::shell::plugins {

// Runs on the main thread of the first instance.
using SecondInstanceHandler =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

std::unique_ptr<Plugin> single_instance(SecondInstanceHandler on_second_instance);

// The lock and the hand-over channel underneath the plug-in.
class InstanceLock {
 public:
  struct Message {
    std::vector<std::string> args;
    std::string cwd;
    // The later start's launch, so that the first one's window may come to
    // the front (empty when it was started without one).
    std::string startup_id;
    std::string activation_token;
  };
  using Receiver = std::function<void(Message)>;  // on the listener's thread

  // Takes the per-user lock of `identifier`. Held: this is the first
  // instance and `receiver` gets every later start's message. Not held:
  // another instance runs; use notify_primary.
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::string& identifier,
                                                       Receiver receiver);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool primary() const { return primary_; }
  // Hands the message to the first instance (not primary() only).
  Status notify_primary(const Message& message) const;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Why $XDG_RUNTIME_DIR was passed over for the fallback; empty when it was used.
  const std::string& runtime_problem() const { return runtime_problem_; }

 private:
  InstanceLock() = default;
  struct Listener;
  bool primary_ = false;
  int lock_fd_ = -1;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  std::string runtime_problem_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace zv::shell::plugins
