// Connections on the service's thread: accepting them, reading their bytes
// and recording each line as it arrives, and writing what goes out to them
// (queued behind what waits, sent at once while the socket takes it, the
// replies to one read's lines in one write) until a close or a failed write.
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <cerrno>

#include "tools/fake-service/detail/fake_service_parts.hpp"

namespace zv::fake {

Task<void> FakeService::Impl::accept_loop() {
  for (;;) {
    Socket s = co_await acceptor.async_accept(asio::use_awaitable);
    auto conn = std::make_shared<Conn>(std::move(s));
    {
      std::lock_guard lock(m);
      conn->index = conn_bytes.size();
      conn_bytes.emplace_back();
    }
    cv.notify_all();
    newest = conn;
    all.push_back(conn);
    asio::co_spawn(io, reader(conn), asio::detached);
  }
}

void FakeService::Impl::count_closed() {
  {
    std::lock_guard lock(m);
    ++closed;
  }
  cv.notify_all();
}

// Queues `o` behind what waits and writes what the socket takes now
// (after the current read's lines, while the reader handles them). A
// complete line shares a write with the complete lines before it; a close
// or a raw chunk without a line feed keeps its own.
void FakeService::Impl::send(const std::shared_ptr<Conn>& conn, Out o) {
  if (conn->out_ended) return;
  auto& q = conn->queue;
  const auto whole = [](const Out& x) {
    return x.kind == Out::Kind::bytes && !x.bytes.empty() && x.bytes.back() == '\n';
  };
  if (whole(o) && !q.empty() && whole(q.back())) {
    q.back().bytes += o.bytes;
  } else {
    q.push_back(std::move(o));
  }
  if (!conn->in_batch) pump(conn);
}

void FakeService::Impl::end_output(const std::shared_ptr<Conn>& conn, bool close) {
  conn->out_ended = true;
  conn->queue.clear();
  conn->front_sent = 0;
  if (!close) return;  // a failed write: the socket stays until the reader ends
  boost::system::error_code ec;
  conn->socket.shutdown(Socket::shutdown_both, ec);
  conn->socket.close(ec);
  if (conn->read_shut) count_closed();  // its reader has already gone
}

void FakeService::Impl::pump(const std::shared_ptr<Conn>& conn) {
  if (conn->flushing) return;
  auto& q = conn->queue;
  while (!q.empty()) {
    Out& o = q.front();
    if (o.kind == Out::Kind::close) return end_output(conn, true);
    while (conn->front_sent < o.bytes.size()) {
      const ssize_t n = ::send(conn->socket.native_handle(), o.bytes.data() + conn->front_sent,
                               o.bytes.size() - conn->front_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        conn->front_sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        conn->flushing = true;
        asio::co_spawn(io, flush(this, conn), asio::detached);
        return;
      } else {
        return end_output(conn, false);
      }
    }
    q.pop_front();
    conn->front_sent = 0;
  }
}

// Waits for room in a full socket, then writes on.
Task<void> FakeService::Impl::flush(Impl* self, std::shared_ptr<Conn> conn) {
  boost::system::error_code ec;
  co_await conn->socket.async_wait(Socket::wait_write,
                                   asio::redirect_error(asio::use_awaitable, ec));
  conn->flushing = false;
  if (ec) co_return;  // the socket was closed
  self->pump(conn);
}

Task<void> FakeService::Impl::reader(std::shared_ptr<Conn> conn) {
  std::vector<char> buf(64 * 1024);
  std::string partial;  // the start of a line from earlier reads
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await conn->socket.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (conn->read_shut) break;
    const std::string_view data(buf.data(), n);
    const auto at = Clock::now();
    {
      std::lock_guard lock(m);
      std::string& bytes = conn_bytes[conn->index];
      std::size_t begin = bytes.size() - partial.size();
      const std::size_t base = bytes.size();
      bytes.append(data);
      for (std::size_t from = 0, lf; (lf = data.find('\n', from)) != std::string_view::npos;
           from = lf + 1) {
        received.push_back(Line{conn->index, begin, base + lf + 1 - begin, at});
        begin = base + lf + 1;
      }
    }
    cv.notify_all();
    conn->in_batch = true;
    std::size_t from = 0;
    for (std::size_t lf; (lf = data.find('\n', from)) != std::string_view::npos; from = lf + 1) {
      const std::string_view piece = data.substr(from, lf + 1 - from);
      if (partial.empty()) {
        handle_line(conn, piece);
      } else {
        partial.append(piece);
        handle_line(conn, partial);
        partial.clear();
      }
    }
    partial.append(data.substr(from));
    conn->in_batch = false;
    pump(conn);
  }
  if (conn->read_shut) {  // our own shutdown, not the client's end
    read_shut.push_back(std::move(conn));
    co_return;
  }
  count_closed();
}

}  // namespace zv::fake
