// A request from the moment its number is taken until its caller resumes:
// the waiter registered in the pending table, the line handed to the writer,
// the reply time-out of each connection (one timer, armed for the earliest
// deadline) and the caller's cancellation.
#include "src/pipe/detail/vpn_ipc_parts.hpp"

namespace vorlix::pipe::vpn_ipc_parts {

namespace {

void sweep(const std::weak_ptr<Conn>& weak_conn);

void arm_timer(const std::shared_ptr<Conn>& conn) REQUIRES(pending_tables) {
  if (conn->timer_armed || !conn->first) return;
  conn->timer_armed = true;
  conn->timer.expires_at(conn->first->deadline);
  conn->timer.async_wait([k = std::weak_ptr<Conn>(conn)](ErrorCode) { sweep(k); });
}

}  // namespace

// The line is on the pipe: the reply time-out starts.
void start_deadline(VpnIpcClient::Cells& c, const std::shared_ptr<Conn>& conn, Waiter& w,
                    Clock::time_point now) REQUIRES(c.pending_m, pending_tables) {
  w.deadline = now + c.options.durations.reply_timeout;
  w.deadlines = conn.get();
  w.prev = conn->last;
  (conn->last ? conn->last->next : conn->first) = &w;
  conn->last = &w;
  arm_timer(conn);
}

namespace {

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
    PendingLock lock(c->pending_m);
    conn->timer_armed = false;
    const auto now = Clock::now();
    while (conn->first && conn->first->deadline <= now) {
      Waiter& w = *conn->first;
      take(*c, w);
      if (finish(w, timed_out())) ready.push_back(&w);
    }
    arm_timer(conn);
  }
  for (Waiter* w : ready) resume(w);
}

// Cancelled by the caller (an outer time-out, an aborted task).
void cancel(const CellsPtr& c, Waiter& w) {
  {
    PendingLock lock(c->pending_m);
    if (!take(*c, w)) return;
    if (!finish(w, {}, asio::error::operation_aborted)) return;
  }
  resume(&w, true);  // not from inside the cancelling call
}

// ---------------------------------------------------------------------------
// Requests

// Runs once the caller has suspended: registers the waiter, writes the line
// and starts the reply time-out. The caller is resumed by whoever finishes
// the waiter; a result known before the end of this function is posted.
template <class Handler>
void start_request(const CellsPtr& c, Waiter& w, Handler&& handler) {
  w.ex = asio::get_associated_executor(handler, c->ex);
  w.slot = asio::get_associated_cancellation_slot(handler);
  w.handler.emplace(std::forward<Handler>(handler));
  {
    PendingLock lock(c->pending_m);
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
    PendingLock lock(c->pending_m);
    if (w.registered && outcome.kind == WriteOutcome::Kind::written) {
      start_deadline(*c, conn, w, Clock::now());
    } else if (w.registered && outcome.kind == WriteOutcome::Kind::failed) {
      take(*c, w);
      finish(w, lost_pipe(std::move(outcome.error)));
    }
    w.armed = true;
    now = w.done;
  }
  if (now) resume(&w, true);
}

}  // namespace

Task<Sent> send_on_pipe(CellsPtr c, std::string_view cmd, const json& params) {
  Waiter w;
  {
    Lock lock(c->state_m);
    if (!c->connected) co_return Sent{lost_pipe("Not connected to VPN service"), 0};
    w.generation = c->generation;
  }
  w.id = c->next_request_id.fetch_add(1, std::memory_order_relaxed);  // wraps to 0
  w.id_text = std::to_string(w.id);
  w.cmd = cmd;
  w.params = &params;
  Answer answer =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode, Answer)>(
          [&c, &w](auto handler) { start_request(c, w, std::move(handler)); }, asio::use_awaitable);
  co_return Sent{std::move(answer), w.generation};
}

}  // namespace vorlix::pipe::vpn_ipc_parts
