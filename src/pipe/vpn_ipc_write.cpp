// Writing request lines. The caller puts its line on the socket itself; a
// line written while the reader hands out one read's replies joins the others
// of that read, sent in one write at its end; while the socket is full lines
// wait in order for a writer task. A line on the pipe starts its reply
// time-out; a failed write answers its request and ends the connection's
// writes.
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <cerrno>

#include "src/pipe/detail/vpn_ipc_parts.hpp"

namespace vorlix::pipe::vpn_ipc_parts {

namespace {

Task<void> writer_task(CellsPtr c, std::shared_ptr<Conn> conn);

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
  return "Write error: " +
         (code == -1 ? std::string("write zero") : zv::platform::os_error_text(code));
}

}  // namespace

void set_disconnected(VpnIpcClient::Cells& c, std::uint64_t generation) {
  Lock lock(c.state_m);
  if (c.generation == generation) c.connected = false;
}

// Writes a request line, whole and in order behind the lines still queued.
WriteOutcome write_line(const CellsPtr& c, const std::shared_ptr<Conn>& conn, std::string_view line,
                        std::uint64_t id) {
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
    zv::async::spawn(c->ex, writer_task(c, conn));
  }
  return {WriteOutcome::Kind::queued};
}

namespace {

// Lines now on the pipe start their reply time-out; failed ones are answered.
void settle(const CellsPtr& c, const std::shared_ptr<Conn>& conn,
            const std::vector<std::uint64_t>& written,
            std::vector<std::pair<std::uint64_t, std::string>>& failed) {
  std::vector<Waiter*> ready;
  {
    PendingLock lock(c->pending_m);
    const auto now = Clock::now();
    for (std::uint64_t id : written) {
      auto it = c->pending.find(id);
      if (it != c->pending.end() && !it->second->deadlines)
        start_deadline(*c, conn, *it->second, now);
    }
    for (auto& [id, text] : failed) {
      auto it = c->pending.find(id);
      if (it == c->pending.end()) continue;
      Waiter& w = *it->second;
      take(*c, w);
      if (finish(w, lost_pipe(std::move(text)))) ready.push_back(&w);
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

}  // namespace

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
      zv::async::spawn(c->ex, writer_task(c, conn));
    } else if (e != 0 && e != EAGAIN) {
      pipe_failed = e != -2;
      conn->ended = true;
    }
  }
  if (pipe_failed) set_disconnected(*c, conn->generation);
  settle(c, conn, written, failed);
}

}  // namespace vorlix::pipe::vpn_ipc_parts
