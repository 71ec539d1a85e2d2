/*
 * Keeps one running instance per identifier and hands later starts over to it. A file lock decides
 * which process is first; that process listens on a Unix socket in its own thread, while a later
 * one sends its arguments, folder and activation data there as one JSON text and exits. The socket
 * belongs to whoever holds the lock, so it is created after the lock is taken and removed before
 * the lock is released. Received messages travel from the listener thread through app.post to the
 * handler.
 */
#include "shell/plugins/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/app_core.hpp"

namespace zv::shell::plugins {
namespace {

constexpr std::string_view kLog = "zv_shell::single_instance";

using zv::text::os_error_text;

// Fails when the path and its terminating NUL do not fit sun_path, instead of cutting it to a
// different path. The copy of size() + 1 bytes includes that NUL.
Status fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return err(fmt::format("socket path too long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return {};
}

// Each argument in the file ends with a NUL, so empty arguments survive: the bytes "a", NUL, NUL,
// "b", NUL give "a", "" and "b". An unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Empty when the folder cannot be determined, for example because it was deleted; the start is
// still handed over.
std::string current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

constexpr std::size_t kMaxMessage = 256 * 1024;

}  // namespace

// The receiving side of the first instance. The thread uses this object by raw pointer, so the
// object must stay at its address until the destructor has joined the thread.
struct InstanceLock::Listener {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  Receiver receiver;
  std::thread thread;

  // Also cleans up after an acquire that failed halfway: unopened descriptors are -1 and an
  // unstarted thread is not joinable. The join comes before the closes, so the loop never polls a
  // descriptor that is already closed.
  ~Listener() {
    if (wake[1] >= 0) {
      const char c = 0;
      (void)!write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) close(fd);
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listening socket, so a stop request wins over a waiting connection.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          serve(conn);
          close(conn);
        }
      }
    }
  }

  void serve(int conn) {
    // Only this user's own processes may hand over a start.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
    // A peer that never finishes must not block later starts for long.
    timeval tv{2, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of stream, timeout and error all end the reading. A text cut short lacks its closing
      // brace, fails to parse and is dropped below.
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxMessage) return;
    }
    // With exceptions off, bad input yields a discarded value, which is not an object. Missing or
    // wrongly typed fields below simply stay empty.
    auto doc = nlohmann::json::parse(data, nullptr, false);
    if (!doc.is_object()) return;
    Message message;
    if (auto it = doc.find("args"); it != doc.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) message.args.push_back(a.get<std::string>());
    if (auto it = doc.find("cwd"); it != doc.end() && it->is_string())
      message.cwd = it->get<std::string>();
    if (auto it = doc.find("startupId"); it != doc.end() && it->is_string())
      message.startup_id = it->get<std::string>();
    if (auto it = doc.find("activationToken"); it != doc.end() && it->is_string())
      message.activation_token = it->get<std::string>();
    // Runs on the listener thread: while the receiver works no other start is served, and the
    // destructor's join waits for it.
    if (receiver) receiver(std::move(message));
  }
};

// Three outcomes: an error, a primary lock with its listener running, or a non-primary object that
// holds only the paths notify_primary needs.
Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::string& identifier,
                                                            Receiver receiver) {
  auto dir = detail::runtime_dir();
  if (!dir) return std::move(dir).take_error();
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lock_path_ = dir->path / (identifier + ".lock");
  lock->socket_path_ = dir->path / (identifier + ".sock");
  lock->runtime_problem_ = std::move(dir->problem);

  const int fd = open(lock->lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return err(fmt::format("cannot open {}: {}", lock->lock_path_.string(), os_error_text(errno)));
  // The kernel drops this lock when the descriptor closes, also when the process dies. A leftover
  // lock file therefore blocks nobody and is never deleted.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return lock;  // another instance holds it
    return err(fmt::format("cannot lock {}: {}", lock->lock_path_.string(), os_error_text(e)));
  }
  lock->lock_fd_ = fd;
  // Set before the steps that can still fail, so that on an early return the destructor removes
  // the socket and releases the lock.
  lock->primary_ = true;

  auto listener = std::make_unique<Listener>();
  listener->receiver = std::move(receiver);
  sockaddr_un addr{};
  if (auto st = fill_address(addr, lock->socket_path_); !st) return std::move(st).take_error();
  // A socket left by an instance that died; we hold the lock, so it is stale.
  unlink(lock->socket_path_.c_str());
  listener->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->listen_fd < 0) return err(os_error_text(errno));
  if (bind(listener->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return err(
        fmt::format("cannot bind {}: {}", lock->socket_path_.string(), os_error_text(errno)));
  // The mode is narrowed before listen, because connections are refused until then.
  if (chmod(lock->socket_path_.c_str(), 0600) != 0 || listen(listener->listen_fd, 8) != 0)
    return err(os_error_text(errno));
  if (pipe2(listener->wake, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Listener* raw = listener.get();
  listener->thread = std::thread([raw] { raw->loop(); });
  lock->listener_ = std::move(listener);
  return lock;
}

// The listener thread is stopped first. A non-primary object leaves the socket alone, since it
// belongs to the other instance.
InstanceLock::~InstanceLock() {
  listener_.reset();
  if (primary_) {
    // The socket goes before the lock, so a successor never loses its own.
    unlink(socket_path_.c_str());
    if (lock_fd_ >= 0) close(lock_fd_);
  }
}

// Closing the connection marks the end of the message, as the receiver reads to end of stream.
// Success means the text was sent whole, not that the handler has run.
Status InstanceLock::notify_primary(const Message& message) const {
  if (primary_) return err("this is the first instance");
  sockaddr_un addr{};
  if (auto st = fill_address(addr, socket_path_); !st) return st;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(os_error_text(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    return err(os_error_text(e));
  }
  nlohmann::json doc = {{"args", message.args},
                        {"cwd", message.cwd},
                        {"startupId", message.startup_id},
                        {"activationToken", message.activation_token}};
  const std::string text = to_json_text(doc);
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      close(fd);
      return err(os_error_text(e));
    }
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
  return {};
}

namespace {

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "single-instance"; }

  Status setup(const AppHandle& app) override {
    // Holds copies of the handle and the handler, not a pointer to the plug-in, so a posted call
    // does not depend on the plug-in's lifetime.
    auto receiver = [app, handler = handler_](InstanceLock::Message m) {
      app.post([app, handler, m = std::move(m)]() mutable {
        // For the window the handler brings forward, and for nothing later.
        (void)app.note_activation({m.startup_id, m.activation_token, 0});
        if (handler) handler(app, std::move(m.args), std::move(m.cwd));
        (void)app.note_activation({});
      });
    };
    // The first instance may be between taking the lock and listening, or
    // just ending; a few tries settle which of the two we are.
    Status last;
    // Each try competes for the lock again, so this process becomes first if the other one ends
    // meanwhile. With 40 pauses of 50 ms it gives up after about 2 seconds.
    for (int attempt = 0; attempt < 40; ++attempt) {
      auto lock = InstanceLock::acquire(app.identifier(), receiver);
      if (!lock) return std::move(lock).take_error();
      if ((*lock)->primary()) {
        lock_ = std::move(*lock);
        if (!lock_->runtime_problem().empty()) {
          // Said from the main loop: the log has its sinks only once every
          // plug-in is set up.
          app.post([problem = lock_->runtime_problem(), dir = lock_->socket_path().parent_path()] {
            log::error(kLog, "[single-instance] {}; lock and socket are in {}", problem,
                       dir.string());
          });
        }
        return {};
      }
      last = (*lock)->notify_primary({own_arguments(), current_folder(),
                                      env_text("DESKTOP_STARTUP_ID"),
                                      env_text("XDG_ACTIVATION_TOKEN")});
      // Handed over: the process ends here with code 0 and setup does not return.
      if (last) {
        std::fflush(nullptr);
        std::exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return err(fmt::format("another instance runs but cannot be reached: {}", last.error()));
  }

  // Stops the listener and frees the lock already at exit, so a start from now on becomes the
  // first instance itself.
  void on_exit(const AppHandle&) override { lock_.reset(); }

 private:
  SecondInstanceHandler handler_;
  std::unique_ptr<InstanceLock> lock_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceHandler on_second_instance) {
  return std::make_unique<SingleInstance>(std::move(on_second_instance));
}

}  // namespace zv::shell::plugins
