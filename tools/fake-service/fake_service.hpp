// A scripted stand-in for the privileged VPN service: it listens on a Unix
// socket and speaks the service's line protocol (one JSON object per line).
// Tests drive it directly; the standalone program serves the local demo.
//
// It runs on a thread of its own. Every control call is carried out on that
// thread before the call returns, so a test sees its effect at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zv::fake {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// What the service does with one request.
struct Action {
  enum class Kind {
    reply,  // {"id":…,"reply":cmd,"ok":true} with `fields` laid over it
    never,  // no answer at all
    raw,    // `chunks` sent as they are, one write each (complete lines may share
            // a write); "{id}" becomes the request's id
    hold,   // the reply is kept back until release_held()
    close,  // the connection is closed instead of answering
  };
  Kind kind = Kind::reply;
  json fields = json::object();
  std::chrono::milliseconds delay{0};  // before answering; later requests are still read
  std::vector<std::string> chunks;
  std::vector<json> events;  // sent right after the reply
  std::chrono::milliseconds later_delay{0};
  std::vector<json> later_events;  // sent `later_delay` after the reply, if the connection lasts
  bool echo = false;               // the reply's `data` is the request itself

  static Action ok(json fields = json::object());
  static Action echo_request();
  static Action refuse(std::string error);
  static Action never();
  static Action raw(std::vector<std::string> chunks);
  static Action hold(json fields = json::object());
  static Action close();
  Action after(std::chrono::milliseconds d) &&;
  Action then_events(std::vector<json> e) &&;
  Action then_events_after(std::chrono::milliseconds d, std::vector<json> e) &&;
};

class FakeService {
 public:
  struct Received {
    std::string line;  // raw bytes including the line feed
    Clock::time_point at;
    std::size_t connection;  // 0-based, in order of acceptance
  };

  // Binds at once (an existing socket file at the path is replaced).
  explicit FakeService(std::string socket_path);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the default behaviour for every later request of `cmd`.
  void set_action(const std::string& cmd, Action action);
  // Used for the next request of `cmd` only, before any set_action; several
  // queue up in order.
  void push_action(const std::string& cmd, Action action);
  // Asked for every request that no pushed or set action covers (on the
  // service's thread); no answer falls back to the built-in behaviour.
  using Handler = std::function<std::optional<Action>(const std::string& cmd, const json& request)>;
  void set_handler(Handler handler);
  void set_stale_lease(bool stale);
  // The next request of `cmd` is carried out as it would be (its state and
  // its events are those of its action) but its reply comes `d` late: a
  // service busy past the client's reply time-out. With `events_too` the
  // events wait behind the reply, as on a stream held up in between;
  // without, they go out at once and only the reply waits. Requests read
  // meanwhile are answered as usual.
  void hold_reply(const std::string& cmd, std::chrono::milliseconds d, bool events_too);
  // The key a handed installer must be signed with (a minisign public-key
  // file or its base64). By default apply-update reads `installer_path` and
  // `installer_path`.sig and accepts only when that signature holds for that
  // file under this key; with no key pinned it accepts nothing.
  void set_update_key(std::string public_key);

  // To the newest connection.
  void send_raw(std::string bytes);
  void send_event(const json& event);
  void release_held();
  // shutdown(SHUT_RD) on the service's end: the client's writes fail while
  // its reads go on.
  void shutdown_read();
  // Closes the newest connection (or the one given by index) after what was
  // queued for it.
  void close_connection();
  void close_connection(std::size_t index);

  // Observations.
  std::vector<Received> received() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> lines_of(const std::string& cmd) const;
  std::vector<Clock::time_point> heartbeat_times() const;
  std::size_t connections() const;
  std::size_t closed_connections() const;
  std::string bytes_of_connection(std::size_t index) const;

  // Wait until the condition holds; the generous limit only keeps a broken
  // test from hanging and says nothing about speed. False when it ran out.
  bool wait_for_lines(std::size_t n) const;
  bool wait_for_connections(std::size_t n) const;
  bool wait_for_closed(std::size_t n) const;
  // Until `n` late answers (a delay or a held reply's) have gone out.
  bool wait_for_late_answers(std::size_t n) const;

  struct Impl;

 private:
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::fake
