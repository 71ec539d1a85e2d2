// What the parts of the pipe client share: vpn_ipc.cpp (the client's calls,
// the lease and its heartbeat), vpn_ipc_requests.cpp (a request and its
// reply time-out), vpn_ipc_write.cpp (writing request lines) and
// vpn_ipc_read.cpp (the reader of a connection and its end). Not for
// callers: they use src/pipe/vpn_ipc.hpp.
//
// A request costs one write and one wake-up. The caller writes its line
// itself under a short lock; only when the socket is full do lines wait in a
// queue that a writer task empties as the socket drains. Cells touched for a
// few instructions sit behind plain mutexes. A waiting request is a node in
// the pending table, resumed straight from the reader that reads its reply;
// the reply time-out is one timer per connection, armed for the earliest
// deadline and re-armed when it fires, not a timer per request.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cassert>
#include <deque>
#include <mutex>

#include "base/thread_safety.hpp"
#include "src/pipe/vpn_ipc.hpp"

namespace vorlix::pipe {

namespace vpn_ipc_parts {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Lock = zv::MutexLock;

inline constexpr std::string_view kTarget = "zarn_vorlix_lib::vpn_ipc";

struct Conn;

// A waiter's cells and a connection's deadline list belong to the pending
// table of their client, whose lock neither can name. The analysis knows them
// as guarded by this one stand-in, which PendingLock holds together with the
// table's own lock: it checks that a pending table's lock is held, not whose
// (a waiter and a connection only ever meet their own client's).
struct CAPABILITY("mutex") PendingTables {};
inline PendingTables pending_tables;

// The lock of a client's pending table (VpnIpcClient::Cells::pending_m).
class SCOPED_CAPABILITY PendingLock {
 public:
  explicit PendingLock(zv::Mutex& table) ACQUIRE(table, pending_tables) : lock_(table) {}
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
  ~PendingLock() RELEASE() {}

 private:
  zv::MutexLock lock_;
};

// What a request ends with: the service's reply, which may say no, or the
// client's own failure.
using Answer = std::variant<ServiceReply, RequestError>;

// One request from the moment its number is taken until its caller resumes.
// It lives in the caller's coroutine frame; whoever takes it out of the
// pending table (under the table's lock) owns its completion.
struct Waiter {
  std::uint64_t id = 0;
  std::string id_text;
  std::uint64_t generation = 0;
  std::string_view cmd;
  const json* params = nullptr;

  bool registered GUARDED_BY(pending_tables) = false;  // in the table
  // the caller has suspended and may be resumed
  bool armed GUARDED_BY(pending_tables) = false;
  bool done GUARDED_BY(pending_tables) = false;  // the outcome is set
  // the connection whose deadline list holds it
  Conn* deadlines GUARDED_BY(pending_tables) = nullptr;
  Waiter* prev GUARDED_BY(pending_tables) = nullptr;
  Waiter* next GUARDED_BY(pending_tables) = nullptr;
  Clock::time_point deadline GUARDED_BY(pending_tables){};

  ErrorCode ec;
  Answer outcome;
  zv::async::Executor ex;
  asio::cancellation_slot slot;
  // Only ever move-constructed: assigning one recurses without end in this
  // asio version.
  std::optional<asio::any_completion_handler<void(ErrorCode, Answer)>> handler;
};

// One open pipe. The reader task owns the read half; the write half is
// shared by the callers under `write_m`.
struct Conn {
  Conn(std::uint64_t g, zv::platform::PipeStream w, const zv::async::Executor& ex)
      : generation(g), write(std::move(w)), timer(ex) {}

  const std::uint64_t generation;
  std::weak_ptr<VpnIpcClient::Cells> cells;

  zv::Mutex write_m;
  // Fixed for the connection's life; the bytes written on it go under write_m.
  zv::platform::PipeStream write;
  struct Queued {
    std::string line;
    std::size_t written = 0;
    std::uint64_t id = 0;
  };
  std::deque<Queued> queue GUARDED_BY(write_m);  // lines waiting for room in the socket, in order
  // Lines written while the reader hands out the replies of one read (the
  // callers it resumes write their next request at once) go out together
  // at the end of that read: one write, and one read for the service. While
  // it holds lines, the queue is empty and every other line goes behind them.
  std::string cork GUARDED_BY(write_m);
  // id and size, in order
  std::vector<std::pair<std::uint64_t, std::size_t>> cork_lines GUARDED_BY(write_m);
  bool flushing GUARDED_BY(write_m) = false;  // a writer task waits for the socket
  bool ended GUARDED_BY(write_m) = false;     // no more writes: one failed, or the pipe closed

  // written requests in deadline order
  Waiter* first GUARDED_BY(pending_tables) = nullptr;
  Waiter* last GUARDED_BY(pending_tables) = nullptr;
  asio::steady_timer timer GUARDED_BY(pending_tables);
  bool timer_armed GUARDED_BY(pending_tables) = false;

  std::atomic<bool> closing{false};               // closed by close(): no pipe-loss signal
  zv::async::OneShotReceiver<bool> reader_ended;  // taken by close()
};

// Each connection has a generation; its tasks only ever reset cells that
// still belong to it, so a reader ending late cannot harm a newer pipe.
struct Lease {
  std::string id;
  std::uint64_t generation = 0;
};
struct Heartbeat {
  zv::async::TaskHandle task;
  std::shared_ptr<std::atomic<bool>> stopped;
  zv::async::OneShotReceiver<bool> ended;  // closes when the task's frame is gone
  std::uint64_t generation = 0;
  zv::async::Clock::time_point origin;  // its ticks fall on origin + k·interval
  void stop() const {
    stopped->store(true);
    task.abort();
  }
};

}  // namespace vpn_ipc_parts

struct VpnIpcClient::Cells {
  Cells(zv::async::Executor e, Options o) : ex(std::move(e)), options(std::move(o)) {}
  // Where the client's own tasks run (reader, writer, heartbeat) and its
  // pipe and timers live.
  const zv::async::Executor ex;
  const Options options;

  // pipe_connected and writer_sender
  zv::Mutex state_m;
  bool connected GUARDED_BY(state_m) = false;
  std::uint64_t generation GUARDED_BY(state_m) = 0;  // of the newest connection opened
  // where requests are written
  std::shared_ptr<vpn_ipc_parts::Conn> writer GUARDED_BY(state_m);
  // every connection whose reader runs
  std::vector<std::weak_ptr<vpn_ipc_parts::Conn>> open GUARDED_BY(state_m);

  std::atomic<std::uint64_t> next_request_id{1};

  // pending_replies, and the waiters and the deadline lists of all
  // connections: taken through PendingLock
  zv::Mutex pending_m;
  boost::unordered_flat_map<std::uint64_t, vpn_ipc_parts::Waiter*> pending GUARDED_BY(pending_m);

  std::atomic<std::shared_ptr<zv::async::Sender<ServiceEvent>>> event_sender;
  zv::Mutex event_m;
  std::optional<zv::async::Receiver<ServiceEvent>> event_receiver GUARDED_BY(event_m);
  zv::Mutex drop_m;
  std::optional<zv::async::Sender<PipeDrop>> pipe_drop_sender GUARDED_BY(drop_m);
  zv::Mutex lease_m;
  std::optional<vpn_ipc_parts::Lease> lease_id GUARDED_BY(lease_m);
  zv::Mutex heartbeat_m;
  std::optional<vpn_ipc_parts::Heartbeat> heartbeat_handle GUARDED_BY(heartbeat_m);

  // Two overlapping opens would leave one orphaned connection.
  zv::async::AsyncMutex connect_lock;
};

namespace vpn_ipc_parts {

using CellsPtr = std::shared_ptr<VpnIpcClient::Cells>;

// The client's own failures: the pipe is missing or gone, or the reply is
// late.
inline RequestError lost_pipe(std::string text) {
  return RequestError{std::move(text), NotConnected};
}
inline RequestError timed_out() { return RequestError{"Service reply timeout", zv::Code::Timeout}; }

// The answer as a caller sees it: a reply that says no becomes a Refused
// error with the service's text, if it gave one.
inline RequestResult<ServiceReply> judged(Answer answer) {
  if (auto* failed = std::get_if<RequestError>(&answer)) return std::move(*failed);
  auto& reply = std::get<ServiceReply>(answer);
  if (reply.ok) return std::move(reply);
  const bool told = reply.error.has_value();
  return RequestError{std::move(reply.error).value_or(std::string()), Refused, told};
}

// Waiters. All of these but resume() run under the pending table's lock.

inline void unlink_deadline(Waiter& w) REQUIRES(pending_tables) {
  Conn* k = w.deadlines;
  if (!k) return;
  (w.prev ? w.prev->next : k->first) = w.next;
  (w.next ? w.next->prev : k->last) = w.prev;
  w.prev = w.next = nullptr;
  w.deadlines = nullptr;
}

// Takes the waiter out of the table; true when the caller takes the outcome.
inline bool take(VpnIpcClient::Cells& c, Waiter& w) REQUIRES(c.pending_m, pending_tables) {
  if (!w.registered) return false;
  c.pending.erase(w.id);
  w.registered = false;
  unlink_deadline(w);
  return true;
}

// Sets the outcome of a waiter already taken; true when its caller is to be
// resumed now (otherwise its own start does it).
inline bool finish(Waiter& w, Answer outcome, ErrorCode ec = {}) REQUIRES(pending_tables) {
  w.outcome = std::move(outcome);
  w.ec = ec;
  w.done = true;
  return w.armed;
}

// Resumes the caller, on its own executor: at once when this thread may run
// it, as the reader usually may.
inline void resume(Waiter* w, bool post = false) {
  auto run = [w] {
    w->slot.clear();
    auto handler = std::move(*w->handler);
    ErrorCode ec = w->ec;
    Answer outcome = std::move(w->outcome);
    std::move(handler)(ec, std::move(outcome));  // w may be gone from here on
  };
  const zv::async::Executor ex = w->ex;
  if (post) {
    asio::post(ex, std::move(run));
  } else {
    asio::dispatch(ex, std::move(run));
  }
}

// vpn_ipc_requests.cpp
void start_deadline(VpnIpcClient::Cells& c, const std::shared_ptr<Conn>& conn, Waiter& w,
                    Clock::time_point now) REQUIRES(c.pending_m, pending_tables);

struct Sent {
  Answer answer;
  std::uint64_t generation = 0;  // of the connection it went out on
};
Task<Sent> send_on_pipe(CellsPtr c, std::string_view cmd, const json& params);

// vpn_ipc_write.cpp
struct WriteOutcome {
  enum class Kind { written, queued, failed } kind = Kind::written;
  std::string error;         // when failed
  bool pipe_failed = false;  // the socket itself failed: the client is not connected
};

// The connection whose reader is handing out the replies of one read on
// this thread.
inline thread_local const Conn* t_reading = nullptr;

void set_disconnected(VpnIpcClient::Cells& c, std::uint64_t generation);
WriteOutcome write_line(const CellsPtr& c, const std::shared_ptr<Conn>& conn, std::string_view line,
                        std::uint64_t id);
void flush_cork(const CellsPtr& c, const std::shared_ptr<Conn>& conn);

// vpn_ipc_read.cpp
Task<void> reader_task(CellsPtr c, std::shared_ptr<Conn> conn, zv::platform::PipeStream pipe,
                       zv::async::OneShotSender<bool> ended);

}  // namespace vpn_ipc_parts
}  // namespace vorlix::pipe
