// The pipe client: connections, requests and their replies, the reader of
// each connection, the lease and its heartbeat.
//
// A request costs one write and one wake-up. The caller writes its line
// itself under a short lock; only when the socket is full do lines wait in a
// queue that a writer task empties as the socket drains. Cells touched for a
// few instructions sit behind plain mutexes. A waiting request is a node in
// the pending table, resumed straight from the reader that reads its reply;
// the reply time-out is one timer per connection, armed for the earliest
// deadline and re-armed when it fires, not a timer per request.
#include "src/pipe/vpn_ipc.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cassert>
#include <cerrno>
#include <mutex>

#include "base/log.hpp"

#ifndef ZV_APP_VERSION
#define ZV_APP_VERSION "0.0.0"
#endif

namespace vorlix {

namespace asio = boost::asio;
using zv::err;
using zv::Result;
using zv::Status;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Lock = std::lock_guard<std::mutex>;

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::vpn_ipc";
constexpr std::size_t kReadBuffer = 8192;

struct Conn;

// One request from the moment its number is taken until its caller resumes.
// It lives in the caller's coroutine frame; whoever takes it out of the
// pending table (under the table's lock) owns its completion.
struct Waiter {
  std::uint64_t id = 0;
  std::string id_text;
  std::uint64_t generation = 0;
  std::string_view cmd;
  const json* params = nullptr;

  // Under the pending table's lock.
  bool registered = false;  // in the table
  bool armed = false;       // the caller has suspended and may be resumed
  bool done = false;        // the outcome is set
  Conn* deadlines = nullptr;  // the connection whose deadline list holds it
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  Clock::time_point deadline{};

  ErrorCode ec;
  ServiceReply outcome;
  zv::async::Executor ex;
  asio::cancellation_slot slot;
  // Only ever move-constructed: assigning one recurses without end in this
  // asio version.
  std::optional<asio::any_completion_handler<void(ErrorCode, ServiceReply)>> handler;
};

// One open pipe. The reader task owns the read half; the write half is
// shared by the callers under `write_m`.
struct Conn {
  Conn(std::uint64_t g, zv::platform::PipeStream w, const zv::async::Executor& ex)
      : generation(g), write(std::move(w)), timer(ex) {}

  const std::uint64_t generation;
  std::weak_ptr<VpnIpcClient::Cells> cells;

  std::mutex write_m;
  zv::platform::PipeStream write;
  struct Queued {
    std::string line;
    std::size_t written = 0;
    std::uint64_t id = 0;
  };
  std::deque<Queued> queue;  // lines waiting for room in the socket, in order
  // Lines written while the reader hands out the replies of one read (the
  // callers it resumes write their next request at once) go out together
  // at the end of that read: one write, and one read for the service. While
  // it holds lines, the queue is empty and every other line goes behind them.
  std::string cork;
  std::vector<std::pair<std::uint64_t, std::size_t>> cork_lines;  // id and size, in order
  bool flushing = false;     // a writer task waits for the socket
  bool ended = false;        // no more writes: one failed, or the pipe closed

  // Under the client's pending table lock.
  Waiter* first = nullptr;  // written requests in deadline order
  Waiter* last = nullptr;
  asio::steady_timer timer;
  bool timer_armed = false;

  std::atomic<bool> closing{false};  // closed by close(): no pipe-loss signal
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
  void stop() const {
    stopped->store(true);
    task.abort();
  }
};

}  // namespace

struct VpnIpcClient::Cells {
  explicit Cells(Options o) : options(std::move(o)) {}
  const Options options;

  // pipe_connected and writer_sender
  std::mutex state_m;
  bool connected = false;
  std::uint64_t generation = 0;       // of the newest connection opened
  std::shared_ptr<Conn> writer;       // where requests are written
  std::vector<std::weak_ptr<Conn>> open;  // every connection whose reader runs

  std::atomic<std::uint64_t> next_request_id{1};

  // pending_replies, and the deadline lists of all connections
  std::mutex pending_m;
  boost::unordered_flat_map<std::uint64_t, Waiter*> pending;

  std::atomic<std::shared_ptr<zv::async::Sender<ServiceEvent>>> event_sender;
  std::mutex event_m;
  std::optional<zv::async::Receiver<ServiceEvent>> event_receiver;
  std::mutex drop_m;
  std::optional<zv::async::Sender<PipeDrop>> pipe_drop_sender;
  std::mutex lease_m;
  std::optional<Lease> lease_id;
  std::mutex heartbeat_m;
  std::optional<Heartbeat> heartbeat_handle;

  // Two overlapping opens would leave one orphaned connection.
  zv::async::AsyncMutex connect_lock;
};

namespace {

using CellsPtr = std::shared_ptr<VpnIpcClient::Cells>;

zv::async::Executor runtime_executor() {
  zv::async::Runtime* rt = zv::async::Runtime::current();
  assert(rt && "the pipe client needs the async runtime");
  return rt->executor();
}

ServiceReply failure(std::string id, std::string_view cmd, std::string error) {
  ServiceReply r;
  r.id = std::move(id);
  r.reply = std::string(cmd);
  r.ok = false;
  r.error = std::move(error);
  return r;
}

// The number of an id text written as the client writes ids: decimal digits
// without sign or leading zeros. Any other text answers no request.
std::optional<std::uint64_t> request_number(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Waiters. All of these but resume() run under pending_m.

void unlink_deadline(Waiter& w) {
  Conn* k = w.deadlines;
  if (!k) return;
  (w.prev ? w.prev->next : k->first) = w.next;
  (w.next ? w.next->prev : k->last) = w.prev;
  w.prev = w.next = nullptr;
  w.deadlines = nullptr;
}

// Takes the waiter out of the table; true when the caller takes the outcome.
bool take(VpnIpcClient::Cells& c, Waiter& w) {
  if (!w.registered) return false;
  c.pending.erase(w.id);
  w.registered = false;
  unlink_deadline(w);
  return true;
}

// Sets the outcome of a waiter already taken; true when its caller is to be
// resumed now (otherwise its own start does it).
bool finish(Waiter& w, ServiceReply outcome, ErrorCode ec = {}) {
  w.outcome = std::move(outcome);
  w.ec = ec;
  w.done = true;
  return w.armed;
}

// Resumes the caller, on its own executor: at once when this thread may run
// it, as the reader usually may.
void resume(Waiter* w, bool post = false) {
  auto run = [w] {
    w->slot.clear();
    auto handler = std::move(*w->handler);
    ErrorCode ec = w->ec;
    ServiceReply outcome = std::move(w->outcome);
    std::move(handler)(ec, std::move(outcome));  // w may be gone from here on
  };
  const zv::async::Executor ex = w->ex;
  if (post) {
    asio::post(ex, std::move(run));
  } else {
    asio::dispatch(ex, std::move(run));
  }
}

void sweep(const std::weak_ptr<Conn>& weak_conn);

void arm_timer(const std::shared_ptr<Conn>& conn) {
  if (conn->timer_armed || !conn->first) return;
  conn->timer_armed = true;
  conn->timer.expires_at(conn->first->deadline);
  conn->timer.async_wait([k = std::weak_ptr<Conn>(conn)](ErrorCode) { sweep(k); });
}

// The line is on the pipe: the reply time-out starts.
void start_deadline(VpnIpcClient::Cells& c, const std::shared_ptr<Conn>& conn, Waiter& w,
                    Clock::time_point now) {
  w.deadline = now + c.options.durations.reply_timeout;
  w.deadlines = conn.get();
  w.prev = conn->last;
  (conn->last ? conn->last->next : conn->first) = &w;
  conn->last = &w;
  arm_timer(conn);
}

// The deadline timer of one connection: requests whose time is up get
// "Service reply timeout"; the timer is armed again for the next deadline.
// (Also run when the timer is cancelled at the connection's end; then the
// list is empty.)
void sweep(const std::weak_ptr<Conn>& weak_conn) {
  auto conn = weak_conn.lock();
  if (!conn) return;
  auto c = conn->cells.lock();
  if (!c) return;
  std::vector<Waiter*> ready;
  {
    Lock lock(c->pending_m);
    conn->timer_armed = false;
    const auto now = Clock::now();
    while (conn->first && conn->first->deadline <= now) {
      Waiter& w = *conn->first;
      take(*c, w);
      if (finish(w, failure(w.id_text, w.cmd, "Service reply timeout"))) ready.push_back(&w);
    }
    arm_timer(conn);
  }
  for (Waiter* w : ready) resume(w);
}

// Cancelled by the caller (an outer time-out, an aborted task).
void cancel(const CellsPtr& c, Waiter& w) {
  {
    Lock lock(c->pending_m);
    if (!take(*c, w)) return;
    if (!finish(w, {}, asio::error::operation_aborted)) return;
  }
  resume(&w, true);  // not from inside the cancelling call
}

// ---------------------------------------------------------------------------
// Writing

Task<void> writer_task(CellsPtr c, std::shared_ptr<Conn> conn);

void set_disconnected(VpnIpcClient::Cells& c, std::uint64_t generation) {
  Lock lock(c.state_m);
  if (c.generation == generation) c.connected = false;
}

// Puts as much of `data` on the socket as it takes now. Zero when written;
// EAGAIN when the socket is full; else the error.
int send_some(int fd, std::string_view data, std::size_t& written) {
  while (written < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return -1;  // "write zero"
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  return 0;
}

std::string write_error_text(int code) {
  return "Write error: " + (code == -1 ? std::string("write zero") : zv::platform::os_error_text(code));
}

struct WriteOutcome {
  enum class Kind { written, queued, failed } kind = Kind::written;
  std::string error;  // when failed
  bool pipe_failed = false;  // the socket itself failed: the client is not connected
};

// The connection whose reader is handing out the replies of one read on
// this thread.
thread_local const Conn* t_reading = nullptr;

// Writes a request line, whole and in order behind the lines still queued.
WriteOutcome write_line(const CellsPtr& c, const std::shared_ptr<Conn>& conn,
                        std::string_view line, std::uint64_t id) {
  Lock lock(conn->write_m);
  if (conn->ended) return {WriteOutcome::Kind::failed, "Write error: Writer channel closed"};
  if (conn->queue.empty() && (t_reading == conn.get() || !conn->cork_lines.empty())) {
    conn->cork.append(line);
    conn->cork_lines.emplace_back(id, line.size());
    return {WriteOutcome::Kind::queued};
  }
  if (conn->queue.empty()) {
    std::size_t written = 0;
    const int e = send_some(conn->write.native_handle(), line, written);
    if (e == 0) return {};
    if (e != EAGAIN) {
      conn->ended = true;
      return {WriteOutcome::Kind::failed, write_error_text(e), true};
    }
    conn->queue.push_back({std::string(line), written, id});
  } else {
    conn->queue.push_back({std::string(line), 0, id});
  }
  if (!conn->flushing) {
    conn->flushing = true;
    zv::async::spawn(runtime_executor(), writer_task(c, conn));
  }
  return {WriteOutcome::Kind::queued};
}

// Lines now on the pipe start their reply time-out; failed ones are answered.
void settle(const CellsPtr& c, const std::shared_ptr<Conn>& conn,
            const std::vector<std::uint64_t>& written,
            std::vector<std::pair<std::uint64_t, std::string>>& failed) {
  std::vector<Waiter*> ready;
  {
    Lock lock(c->pending_m);
    const auto now = Clock::now();
    for (std::uint64_t id : written) {
      auto it = c->pending.find(id);
      if (it != c->pending.end() && !it->second->deadlines) start_deadline(*c, conn, *it->second, now);
    }
    for (auto& [id, text] : failed) {
      auto it = c->pending.find(id);
      if (it == c->pending.end()) continue;
      Waiter& w = *it->second;
      take(*c, w);
      if (finish(w, failure(w.id_text, w.cmd, std::move(text)))) ready.push_back(&w);
    }
  }
  for (Waiter* w : ready) resume(w);
}

// Empties the queue of one connection as its socket drains, then ends.
Task<void> writer_task(CellsPtr c, std::shared_ptr<Conn> conn) {
  for (;;) {
    ErrorCode ec;
    co_await conn->write.async_wait(zv::platform::PipeStream::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
    std::vector<std::uint64_t> written;
    std::vector<std::pair<std::uint64_t, std::string>> failed;
    bool more = false;
    {
      Lock lock(conn->write_m);
      while (!conn->queue.empty() && !conn->ended) {
        auto& q = conn->queue.front();
        const int e = ec ? ec.value() : send_some(conn->write.native_handle(), q.line, q.written);
        if (e == EAGAIN) break;
        if (e != 0) {
          conn->ended = true;
          failed.emplace_back(q.id, write_error_text(e));
          conn->queue.pop_front();
          break;
        }
        written.push_back(q.id);
        conn->queue.pop_front();
      }
      if (conn->ended) {
        for (auto& q : conn->queue) failed.emplace_back(q.id, "Write error: Writer channel closed");
        conn->queue.clear();
      }
      more = !conn->queue.empty();
      conn->flushing = more;
    }
    if (!failed.empty() && !ec) set_disconnected(*c, conn->generation);
    settle(c, conn, written, failed);
    if (!more) co_return;
  }
}

// Sends the lines gathered during one read; what the socket does not take
// now waits in the queue.
void flush_cork(const CellsPtr& c, const std::shared_ptr<Conn>& conn) {
  thread_local std::vector<std::uint64_t> written;
  thread_local std::vector<std::pair<std::uint64_t, std::string>> failed;
  written.clear();
  failed.clear();
  bool pipe_failed = false;
  {
    Lock lock(conn->write_m);
    if (conn->cork_lines.empty()) return;
    std::size_t sent = 0;
    const int e = conn->ended ? -2 : send_some(conn->write.native_handle(), conn->cork, sent);
    std::size_t at = 0;
    bool first_unsent = true;
    for (const auto& [id, size] : conn->cork_lines) {
      if (at + size <= sent) {
        written.push_back(id);
      } else if (e == EAGAIN) {
        conn->queue.push_back({conn->cork.substr(at, size), sent > at ? sent - at : 0, id});
      } else {
        failed.emplace_back(id, first_unsent && e != -2 ? write_error_text(e)
                                                        : "Write error: Writer channel closed");
        first_unsent = false;
      }
      at += size;
    }
    conn->cork.clear();
    conn->cork_lines.clear();
    if (e == EAGAIN && !conn->flushing) {
      conn->flushing = true;
      zv::async::spawn(runtime_executor(), writer_task(c, conn));
    } else if (e != 0 && e != EAGAIN) {
      pipe_failed = e != -2;
      conn->ended = true;
    }
  }
  if (pipe_failed) set_disconnected(*c, conn->generation);
  settle(c, conn, written, failed);
}

// ---------------------------------------------------------------------------
// Requests

// Runs once the caller has suspended: registers the waiter, writes the line
// and starts the reply time-out. The caller is resumed by whoever finishes
// the waiter; a result known before the end of this function is posted.
template <class Handler>
void start_request(const CellsPtr& c, Waiter& w, Handler&& handler) {
  w.ex = asio::get_associated_executor(handler, runtime_executor());
  w.slot = asio::get_associated_cancellation_slot(handler);
  w.handler.emplace(std::forward<Handler>(handler));
  {
    Lock lock(c->pending_m);
    c->pending.insert_or_assign(w.id, &w);  // before the write: a quick reply finds it
    w.registered = true;
  }
  if (w.slot.is_connected()) {
    w.slot.assign([c, &w](asio::cancellation_type) { cancel(c, w); });
  }

  std::shared_ptr<Conn> conn;
  {
    Lock lock(c->state_m);
    if (c->writer && c->writer->generation == w.generation) conn = c->writer;
  }
  WriteOutcome outcome{WriteOutcome::Kind::failed, "Write error: Not connected"};
  if (conn) {
    thread_local std::string line;
    append_request_line(line, w.cmd, w.id_text, *w.params);
    outcome = write_line(c, conn, line, w.id);
  }
  if (outcome.pipe_failed) set_disconnected(*c, w.generation);

  bool now = false;
  {
    Lock lock(c->pending_m);
    if (w.registered && outcome.kind == WriteOutcome::Kind::written) {
      start_deadline(*c, conn, w, Clock::now());
    } else if (w.registered && outcome.kind == WriteOutcome::Kind::failed) {
      take(*c, w);
      finish(w, failure(w.id_text, w.cmd, std::move(outcome.error)));
    }
    w.armed = true;
    now = w.done;
  }
  if (now) resume(&w, true);
}

struct Sent {
  ServiceReply reply;
  std::uint64_t generation = 0;  // of the connection it went out on
};

Task<Sent> send_on_pipe(CellsPtr c, std::string_view cmd, const json& params) {
  Waiter w;
  {
    Lock lock(c->state_m);
    if (!c->connected) co_return Sent{failure("0", cmd, "Not connected to VPN service"), 0};
    w.generation = c->generation;
  }
  w.id = c->next_request_id.fetch_add(1, std::memory_order_relaxed);  // wraps to 0
  w.id_text = std::to_string(w.id);
  w.cmd = cmd;
  w.params = &params;
  ServiceReply reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                     void(ErrorCode, ServiceReply)>(
      [&c, &w](auto handler) { start_request(c, w, std::move(handler)); }, asio::use_awaitable);
  co_return Sent{std::move(reply), w.generation};
}

// ---------------------------------------------------------------------------
// Reading

void handle_service_line(const CellsPtr& c, std::string_view line, ReadLine& read) {
  read_service_line(line, read);
  switch (read.kind) {
    case ReadLine::Kind::invalid:
      zv::log::warn(kTarget, "[vpn-ipc] Invalid JSON from service: {}", line_preview(line));
      return;
    case ReadLine::Kind::neither:
      zv::log::warn(kTarget, "[vpn-ipc] Unknown message from service: {}", line_preview(line));
      return;
    case ReadLine::Kind::unfit:
      return;
    case ReadLine::Kind::event:
      if (auto sender = c->event_sender.load()) {
        sender->send_bounded(std::move(read.event), c->options.max_queued_events,
                             [](const ServiceEvent& e) {
                               return e.event != "state" && e.event != "web-auth";
                             });
      }
      return;
    case ReadLine::Kind::reply:
      break;
  }
  const auto id = request_number(read.reply.id);
  if (!id) return;
  Waiter* w = nullptr;
  {
    Lock lock(c->pending_m);
    auto it = c->pending.find(*id);
    if (it == c->pending.end()) return;
    w = it->second;
    take(*c, *w);
    if (!finish(*w, std::move(read.reply))) return;
  }
  resume(w);
}

void close_sequence(const CellsPtr& c, const std::shared_ptr<Conn>& conn) {
  const std::uint64_t generation = conn->generation;
  bool newest = false;
  {
    Lock lock(c->state_m);
    newest = c->generation == generation;
    if (newest) c->connected = false;
    if (c->writer == conn) c->writer.reset();
    std::erase_if(c->open, [&](const std::weak_ptr<Conn>& k) {
      auto p = k.lock();
      return !p || p == conn;
    });
  }
  {
    Lock lock(conn->write_m);
    conn->ended = true;
    conn->cork.clear();  // its requests are answered below
    conn->cork_lines.clear();
  }
  {
    Lock lock(c->heartbeat_m);
    auto& hb = c->heartbeat_handle;
    if (hb && hb->generation == generation) {
      hb->stop();
      hb.reset();
    }
  }
  {
    Lock lock(c->lease_m);
    if (c->lease_id && c->lease_id->generation == generation) c->lease_id.reset();
  }
  std::vector<Waiter*> ready;
  {
    Lock lock(c->pending_m);
    std::vector<Waiter*> ours;
    for (auto& [id, w] : c->pending) {
      if (w->generation == generation) ours.push_back(w);
    }
    for (Waiter* w : ours) {
      take(*c, *w);
      ServiceReply closed;
      closed.id = w->id_text;
      closed.ok = false;
      closed.error = "Pipe closed";
      if (finish(*w, std::move(closed))) ready.push_back(w);
    }
    conn->timer.cancel();
  }
  for (Waiter* w : ready) resume(w);
  if (newest && !conn->closing.load()) {
    Lock lock(c->drop_m);
    if (c->pipe_drop_sender) c->pipe_drop_sender->send(PipeDrop{});
  }
}

Task<void> reader_task(CellsPtr c, std::shared_ptr<Conn> conn, zv::platform::PipeStream pipe,
                       zv::async::OneShotSender<bool> ended) {
  std::vector<char> buffer(kReadBuffer, 0);
  LineSplitter splitter;
  ReadLine read;
  bool too_long = false;
  for (;;) {
    ErrorCode ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      zv::log::info(kTarget, "[vpn-ipc] Pipe closed");
      break;
    }
    if (ec) {
      zv::log::warn(kTarget, "[vpn-ipc] Pipe error: {}", zv::platform::io_error_text(ec));
      break;
    }
    {
      struct Reading {
        explicit Reading(const Conn* k) { t_reading = k; }
        ~Reading() { t_reading = nullptr; }
      } reading(conn.get());
      const std::size_t max_line = c->options.max_line;
      splitter.feed(std::string_view(buffer.data(), n), [&](std::string_view line) {
        if (line.size() > max_line) too_long = true;
        if (!too_long) handle_service_line(c, line, read);
      });
      too_long = too_long || splitter.unfinished() > max_line;
    }
    flush_cork(c, conn);
    if (too_long) {
      zv::log::warn(kTarget, "[vpn-ipc] Line from service longer than {} bytes — closing the pipe",
                    c->options.max_line);
      break;
    }
  }
  close_sequence(c, conn);
  ended.send(true);
}

// ---------------------------------------------------------------------------
// Lease and heartbeat

Task<void> heartbeat_task(CellsPtr c, std::string lease_id,
                          std::shared_ptr<std::atomic<bool>> stopped,
                          zv::async::OneShotSender<bool> ended) {
  (void)ended;  // dropped with this frame, which tells close() the task is gone
  zv::async::Interval ticks(co_await asio::this_coro::executor,
                            c->options.durations.heartbeat_interval);
  co_await ticks.tick();  // due at once; the first heartbeat goes out one interval later
  for (;;) {
    co_await ticks.tick();
    if (stopped->load()) co_return;  // never after a release has begun
    json params = {{"lease_id", lease_id}};
    auto sent = co_await send_on_pipe(c, "heartbeat", params);
    if (!sent.reply.ok && !stopped->load()) {
      zv::log::warn(kTarget, "[vpn-ipc] heartbeat failed: {}",
                    debug_optional_text(sent.reply.error));
    }
  }
}

void start_heartbeat_on(const CellsPtr& c, std::string lease_id, std::uint64_t generation) {
  Lock lock(c->heartbeat_m);
  if (c->heartbeat_handle) c->heartbeat_handle->stop();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto [ended_tx, ended_rx] = zv::async::oneshot<bool>();
  auto task = zv::async::spawn_abortable(
      runtime_executor(), heartbeat_task(c, std::move(lease_id), stopped, std::move(ended_tx)));
  c->heartbeat_handle = Heartbeat{std::move(task), std::move(stopped), std::move(ended_rx),
                                  generation};
}

std::optional<Heartbeat> take_heartbeat(VpnIpcClient::Cells& c) {
  Lock lock(c.heartbeat_m);
  std::optional<Heartbeat> hb = std::move(c.heartbeat_handle);
  c.heartbeat_handle.reset();
  if (hb) hb->stop();
  return hb;
}

void ensure_event_channel_of(VpnIpcClient::Cells& c) {
  Lock lock(c.event_m);
  if (c.event_receiver) return;
  auto [tx, rx] = zv::async::channel<ServiceEvent>();
  c.event_sender.store(std::make_shared<zv::async::Sender<ServiceEvent>>(std::move(tx)));
  c.event_receiver = std::move(rx);
}

}  // namespace

// ---------------------------------------------------------------------------
// VpnIpcClient

std::string VpnIpcClient::Options::default_app_version() { return ZV_APP_VERSION; }
std::uint32_t VpnIpcClient::Options::current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

VpnIpcClient::VpnIpcClient() : VpnIpcClient(Options{}) {}

VpnIpcClient::VpnIpcClient(Options options) : c_(std::make_shared<Cells>(std::move(options))) {
  auto [tx, rx] = zv::async::channel<ServiceEvent>();
  c_->event_sender.store(std::make_shared<zv::async::Sender<ServiceEvent>>(std::move(tx)));
  c_->event_receiver = std::move(rx);
}

Task<bool> VpnIpcClient::is_connected() const {
  Lock lock(c_->state_m);
  co_return c_->connected;
}

Task<void> VpnIpcClient::ensure_event_channel() const {
  ensure_event_channel_of(*c_);
  co_return;
}

Task<Status> VpnIpcClient::connect_pipe() const {
  auto c = c_;
  auto serial = co_await c->connect_lock.lock();
  {
    Lock lock(c->state_m);
    if (c->connected) {
      ensure_event_channel_of(*c);
      co_return Status{};
    }
  }
  const auto ex = runtime_executor();
  auto opened = zv::platform::open_service_pipe(ex, c->options.pipe);
  if (!opened) co_return err("Cannot connect to VPN service pipe: " + opened.error());

  std::shared_ptr<Conn> conn;
  auto [ended_tx, ended_rx] = zv::async::oneshot<bool>();
  {
    Lock lock(c->state_m);
    const std::uint64_t generation = ++c->generation;
    conn = std::make_shared<Conn>(generation, std::move(opened->write), ex);
    conn->cells = c;
    conn->reader_ended = std::move(ended_rx);
    c->connected = true;
  }
  zv::log::info(kTarget, "[vpn-ipc] Connected to service pipe");
  ensure_event_channel_of(*c);
  {
    Lock lock(c->state_m);
    c->writer = conn;  // the previous connection takes no more requests
    c->open.push_back(conn);
  }
  zv::async::spawn(ex, reader_task(c, conn, std::move(opened->read), std::move(ended_tx)));
  co_return Status{};
}

Task<void> VpnIpcClient::close() const {
  auto c = c_;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<zv::async::OneShotReceiver<bool>> readers;
  {
    Lock lock(c->state_m);
    c->connected = false;
    c->writer.reset();
    for (auto& weak : c->open) {
      if (auto conn = weak.lock()) {
        conn->closing.store(true);
        readers.push_back(std::move(conn->reader_ended));
        conns.push_back(std::move(conn));
      }
    }
  }
  if (auto hb = take_heartbeat(*c)) co_await hb->ended.recv();
  {
    Lock lock(c->lease_m);
    c->lease_id.reset();
  }
  // Both directions end: the service sees the end of the pipe, the reader
  // sees the end of the stream and runs its close sequence.
  for (auto& conn : conns) ::shutdown(conn->write.native_handle(), SHUT_RDWR);
  for (auto& ended : readers) co_await ended.recv();
}

Task<ServiceReply> VpnIpcClient::send_request(std::string_view cmd, json params) const {
  auto sent = co_await send_on_pipe(c_, cmd, params);
  co_return std::move(sent.reply);
}

Task<Result<HelloReply>> VpnIpcClient::send_hello() const {
  auto c = c_;
  json params = {{"app_pid", c->options.app_pid}, {"app_version", c->options.app_version}};
  auto sent = co_await send_on_pipe(c, "hello", params);
  const ServiceReply& reply = sent.reply;
  if (!reply.ok) co_return err(reply.error.value_or("hello failed"));
  if (!reply.data) co_return err("hello reply missing data");
  auto hello = read_hello_reply(*reply.data);
  if (!hello) co_return err("hello parse: " + hello.error());
  zv::log::info(kTarget, "[vpn-ipc] lease registered: {} (stale_prev={})", hello->lease_id,
                hello->stale_lease_found);
  {
    Lock lock(c->lease_m);
    c->lease_id = Lease{hello->lease_id, sent.generation};
  }
  start_heartbeat_on(c, hello->lease_id, sent.generation);
  co_return std::move(hello);
}

Task<void> VpnIpcClient::start_heartbeat(std::string lease_id) const {
  std::uint64_t generation = 0;
  {
    Lock lock(c_->state_m);
    generation = c_->generation;
  }
  start_heartbeat_on(c_, std::move(lease_id), generation);
  co_return;
}

Task<Status> VpnIpcClient::release_lease() const {
  auto c = c_;
  std::string lease;
  {
    Lock lock(c->lease_m);
    if (!c->lease_id) co_return Status{};
    lease = c->lease_id->id;
  }
  take_heartbeat(*c);
  json params = {{"lease_id", lease}};
  auto sent = co_await send_on_pipe(c, "release-lease", params);
  {
    Lock lock(c->lease_m);
    c->lease_id.reset();
  }
  if (!sent.reply.ok) co_return err(sent.reply.error.value_or("release_lease failed"));
  zv::log::info(kTarget, "[vpn-ipc] lease released: {}", lease);
  co_return Status{};
}

Task<Status> VpnIpcClient::cleanup_stale() const {
  auto reply = co_await send_request("cleanup-stale", json::object());
  if (!reply.ok) co_return err(reply.error.value_or("cleanup_stale failed"));
  co_return Status{};
}

Task<std::string> VpnIpcClient::get_status() const {
  auto reply = co_await send_request("get-status", json::object());
  co_return reply.state.value_or("disconnected");
}

Task<std::optional<VpnStats>> VpnIpcClient::fetch_stats() const {
  auto reply = co_await send_request("get-stats", json::object());
  if (!reply.ok || !reply.data) co_return std::nullopt;
  auto stats = read_vpn_stats(*reply.data);
  if (!stats) co_return std::nullopt;
  co_return *stats;
}

Task<std::optional<VpnConnInfo>> VpnIpcClient::get_connection_info() const {
  auto reply = co_await send_request("get-connection-info", json::object());
  if (!reply.ok || !reply.data) co_return std::nullopt;
  auto info = read_vpn_conn_info(*reply.data);
  if (!info) co_return std::nullopt;
  co_return *info;
}

Task<ServiceReply> VpnIpcClient::send_client_cert(std::string cert, std::string key,
                                                  std::string ca) const {
  json params = {{"cert", std::move(cert)}, {"key", std::move(key)}, {"ca", std::move(ca)}};
  co_return co_await send_request("set-cert", std::move(params));
}

Task<ServiceReply> VpnIpcClient::request_connect(std::string config) const {
  json params = {{"config", std::move(config)}};
  co_return co_await send_request("connect", std::move(params));
}

Task<ServiceReply> VpnIpcClient::request_disconnect() const {
  co_return co_await send_request("disconnect", json::object());
}

Task<ServiceReply> VpnIpcClient::enable_split_dns() const {
  co_return co_await send_request("enable-split-dns", json::object());
}

Task<ServiceReply> VpnIpcClient::apply_update(std::string installer_path,
                                              std::string version) const {
  json params = {{"installer_path", std::move(installer_path)}, {"version", std::move(version)}};
  co_return co_await send_request("apply-update", std::move(params));
}

Task<std::optional<std::string>> VpnIpcClient::current_lease_id() const {
  Lock lock(c_->lease_m);
  if (!c_->lease_id) co_return std::nullopt;
  co_return c_->lease_id->id;
}

Task<bool> VpnIpcClient::heartbeat_alive() const {
  Lock lock(c_->heartbeat_m);
  co_return c_->heartbeat_handle && !c_->heartbeat_handle->task.is_finished();
}

Task<std::optional<zv::async::Receiver<ServiceEvent>>> VpnIpcClient::take_event_receiver() const {
  Lock lock(c_->event_m);
  auto rx = std::move(c_->event_receiver);
  c_->event_receiver.reset();
  co_return rx;
}

Task<void> VpnIpcClient::set_pipe_drop_sender(zv::async::Sender<PipeDrop> sender) const {
  Lock lock(c_->drop_m);
  c_->pipe_drop_sender = std::move(sender);
  co_return;
}

}  // namespace vorlix
