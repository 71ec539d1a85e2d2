// The reader of a connection: lines from the service split and read, each
// reply handed to the request that waits for it and each event to the event
// channel; the replies one read resumes write their next lines together. At
// the pipe's end everything that belongs to the connection ends with it: its
// writes, its heartbeat and lease, its waiting requests ("Pipe closed"), and
// the owner hears of the loss.
#include <boost/asio/redirect_error.hpp>

#include "base/log.hpp"
#include "src/pipe/detail/vpn_ipc_parts.hpp"

namespace vorlix::pipe::vpn_ipc_parts {

namespace {

constexpr std::size_t kReadBuffer = 8192;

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
        sender->send_bounded(
            std::move(read.event), c->options.max_queued_events,
            [](const ServiceEvent& e) { return e.event != "state" && e.event != "web-auth"; });
      }
      return;
    case ReadLine::Kind::reply:
      break;
  }
  const auto id = request_number(read.reply.id);
  if (!id) return;
  Waiter* w = nullptr;
  {
    PendingLock lock(c->pending_m);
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
    PendingLock lock(c->pending_m);
    std::vector<Waiter*> ours;
    for (auto& [id, w] : c->pending) {
      if (w->generation == generation) ours.push_back(w);
    }
    for (Waiter* w : ours) {
      take(*c, *w);
      if (finish(*w, lost_pipe("Pipe closed"))) ready.push_back(w);
    }
    conn->timer.cancel();
  }
  for (Waiter* w : ready) resume(w);
  if (newest && !conn->closing.load()) {
    Lock lock(c->drop_m);
    if (c->pipe_drop_sender) c->pipe_drop_sender->send(PipeDrop{});
  }
}

}  // namespace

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

}  // namespace vorlix::pipe::vpn_ipc_parts
