// What the parts of the fake service share: fake_service.cpp (Action and the
// control calls), fake_service_conn.cpp (connections: accepting, reading,
// writing), fake_service_answer.cpp (what a request gets) and
// fake_service_lines.cpp (the common request and reply lines without the JSON
// value). Not for callers: they use tools/fake-service/fake_service.hpp.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace zv::fake {

namespace asio = boost::asio;
using zv::async::Task;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

namespace parts {

struct Out {
  enum class Kind { bytes, close } kind = Kind::bytes;
  std::string bytes;
};

// One accepted connection; touched on the io thread only. Replies go out
// with a non-blocking send straight from whoever makes them; only while the
// socket is full do they wait in `queue` for a flush task. The replies to
// the lines of one read are gathered and sent in one write at its end.
struct Conn {
  std::size_t index = 0;
  Socket socket;
  std::deque<Out> queue;       // not yet written, in order
  std::size_t front_sent = 0;  // bytes of queue.front() already written
  bool flushing = false;       // a flush task waits for room in the socket
  bool out_ended = false;      // closed, or a write failed: nothing more goes out
  bool in_batch = false;       // the reader is handling one read's lines
  bool read_shut = false;      // reads end, the connection stays
  explicit Conn(Socket s) : socket(std::move(s)) {}
};

// fake_service_lines.cpp
std::string id_text(const json& request);
struct PlainRequest {
  std::string_view cmd, id;
};
// The "cmd" and "id" of a request in its common form (see
// base/json_line.hpp), with "cmd" and "id" texts if present; false for
// anything else, which goes through the full parser.
bool scan_plain(std::string_view s, PlainRequest& out);
// The reply line {"id":id,"reply":cmd,"ok":true} with the members of
// `fields` laid over it, keys in order, as the JSON library writes it.
void reply_line(std::string& out, const std::string& id, const std::string& cmd,
                const json& fields);
std::string replace_id(std::string s, const std::string& id);

// fake_service_answer.cpp
Action check_installer(const std::optional<std::string>& key_text, const json& request);

}  // namespace parts

using parts::Conn;
using parts::Out;

struct FakeService::Impl {
  asio::io_context io{1};
  asio::local::stream_protocol::acceptor acceptor{io};
  std::thread thread;

  // io thread only
  std::map<std::string, Action> actions;
  std::map<std::string, std::deque<Action>> pushed;
  std::shared_ptr<Conn> newest;
  std::vector<std::weak_ptr<Conn>> all;
  std::vector<std::pair<std::weak_ptr<Conn>, std::string>> held;
  std::vector<std::shared_ptr<Conn>> read_shut;  // kept open for writes and their close
  bool stale_lease = false;
  struct HeldReply {
    std::chrono::milliseconds delay;
    bool events_too;
  };
  std::map<std::string, HeldReply> held_replies;  // the next request of each
  Handler handler;
  std::optional<std::string> update_key;
  std::string state = "disconnected";
  unsigned leases = 0;

  // shared with the test thread
  struct Line {
    std::size_t connection = 0;
    std::size_t offset = 0;  // where it lies in its connection's bytes
    std::size_t size = 0;
    Clock::time_point at;
  };
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Line> received;
  std::vector<std::string> conn_bytes;
  std::size_t closed = 0;
  std::size_t late_answers = 0;

  template <class F>
  void run_on_io(F fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  template <class Pred>
  bool wait(Pred pred) const {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, pred);
  }

  // Connections (fake_service_conn.cpp).
  Task<void> accept_loop();
  void count_closed();
  void send(const std::shared_ptr<Conn>& conn, Out o);
  void end_output(const std::shared_ptr<Conn>& conn, bool close);
  void pump(const std::shared_ptr<Conn>& conn);
  static Task<void> flush(Impl* self, std::shared_ptr<Conn> conn);
  Task<void> reader(std::shared_ptr<Conn> conn);

  // Answers (fake_service_answer.cpp).
  Action default_action(const std::string& cmd, const json& request);
  void handle_line(const std::shared_ptr<Conn>& conn, std::string_view line);
  static Task<void> delayed(Impl* self, std::shared_ptr<Conn> conn, std::string cmd, std::string id,
                            Action action);
  static std::string line_of(const json& value);
  void perform(const std::shared_ptr<Conn>& conn, const std::string& cmd, const std::string& id,
               const Action& action);
  static Task<void> send_later(Impl* self, std::weak_ptr<Conn> weak, std::chrono::milliseconds d,
                               std::vector<json> events);
};

}  // namespace zv::fake
