#include "tools/fake-service/fake_service.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <future>
#include <string_view>
#include <thread>

#include "base/async.hpp"
#include "base/minisign.hpp"

namespace zv::fake {

namespace asio = boost::asio;
using zv::async::Task;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

Action Action::ok(json fields) {
  Action a;
  a.fields = std::move(fields);
  return a;
}
Action Action::echo_request() {
  Action a;
  a.echo = true;
  return a;
}
Action Action::refuse(std::string error) {
  return ok(json{{"ok", false}, {"error", std::move(error)}});
}
Action Action::never() {
  Action a;
  a.kind = Kind::never;
  return a;
}
Action Action::raw(std::vector<std::string> chunks) {
  Action a;
  a.kind = Kind::raw;
  a.chunks = std::move(chunks);
  return a;
}
Action Action::hold(json fields) {
  Action a = ok(std::move(fields));
  a.kind = Kind::hold;
  return a;
}
Action Action::close() {
  Action a;
  a.kind = Kind::close;
  return a;
}
Action Action::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}
Action Action::then_events(std::vector<json> e) && {
  events = std::move(e);
  return std::move(*this);
}
Action Action::then_events_after(std::chrono::milliseconds d, std::vector<json> e) && {
  later_delay = d;
  later_events = std::move(e);
  return std::move(*this);
}

namespace {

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
  std::deque<Out> queue;        // not yet written, in order
  std::size_t front_sent = 0;   // bytes of queue.front() already written
  bool flushing = false;        // a flush task waits for room in the socket
  bool out_ended = false;       // closed, or a write failed: nothing more goes out
  bool in_batch = false;        // the reader is handling one read's lines
  bool read_shut = false;       // reads end, the connection stays
  explicit Conn(Socket s) : socket(std::move(s)) {}
};

std::string id_text(const json& request) {
  auto it = request.find("id");
  if (it == request.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// What the real service must do before it runs a handed installer: check the
// file's signature itself, against its own key.
Action check_installer(const std::optional<std::string>& key_text, const json& request) {
  if (!key_text) return Action::refuse("no update key pinned");
  auto key = zv::minisign::parse_public_key(*key_text);
  if (!key) return Action::refuse("update key unreadable: " + key.error());
  auto path = request.find("installer_path");
  if (path == request.end() || !path->is_string()) return Action::refuse("installer_path missing");
  const std::string file = path->get<std::string>();
  auto installer = read_whole(file);
  if (!installer) return Action::refuse("cannot read " + file);
  auto sig_text = read_whole(file + ".sig");
  if (!sig_text) return Action::refuse("cannot read " + file + ".sig");
  auto sig = zv::minisign::parse_signature(*sig_text);
  if (!sig) return Action::refuse("installer signature unreadable: " + sig.error());
  if (auto st = zv::minisign::verify(*key, *sig, *installer); !st)
    return Action::refuse("installer signature check failed: " + st.error());
  return Action::ok();
}

// Text that stands in a JSON string as it is: printable ASCII without quote
// or backslash.
bool plain_text(std::string_view s) {
  for (char ch : s) {
    if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// The "cmd" and "id" of a request in its common form, without building the
// JSON value: an object whose members are plain strings, true, false, null
// or integers, with "cmd" and "id" strings if present. False for anything
// else, which goes through the full parser.
struct PlainRequest {
  std::string_view cmd, id;
};
bool scan_plain(std::string_view s, PlainRequest& out) {
  std::size_t i = 0;
  const auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  const auto string = [&](std::string_view& text) {
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t from = ++i;
    while (i < s.size() && s[i] != '"') {
      const char ch = s[i];
      if (ch < 0x20 || ch > 0x7e || ch == '\\') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    text = s.substr(from, i - from);
    ++i;
    return true;
  };
  space();
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  space();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key, text;
      if (!string(key)) return false;
      space();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      space();
      const bool named = key == "cmd" || key == "id";
      if (i < s.size() && s[i] == '"') {
        if (!string(text)) return false;
        if (key == "cmd") out.cmd = text;
        if (key == "id") out.id = text;
      } else if (named) {
        return false;
      } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
        i += 4;
      } else if (s.substr(i, 5) == "false") {
        i += 5;
      } else {
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        if (s[i] == '0') {
          ++i;
        } else {
          while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
      }
      space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        space();
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  space();
  return i == s.size();
}

// The reply line {"id":id,"reply":cmd,"ok":true} with `fields` laid over it,
// keys in order, as the JSON library writes it; false when a text needs
// escaping (the caller then builds the value).
bool plain_reply(std::string& out, const std::string& id, const std::string& cmd,
                 const json& fields) {
  if (!fields.is_object() || !plain_text(id) || !plain_text(cmd)) return false;
  for (const auto& [k, v] : fields.items()) {
    if (!plain_text(k)) return false;
  }
  struct Base {
    std::string_view key;
    bool quoted;
    std::string_view value;
  };
  const Base base[] = {{"id", true, id}, {"ok", false, "true"}, {"reply", true, cmd}};
  std::size_t next = 0;
  bool first = true;
  const auto key = [&](std::string_view k) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += k;
    out += "\":";
  };
  const auto emit_base = [&](const Base& b) {
    key(b.key);
    if (b.quoted) out += '"';
    out += b.value;
    if (b.quoted) out += '"';
  };
  for (const auto& [k, v] : fields.items()) {
    while (next < 3 && base[next].key < k) emit_base(base[next++]);
    if (next < 3 && base[next].key == k) ++next;  // the field wins
    key(k);
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  while (next < 3) emit_base(base[next++]);
  out += "}\n";
  return true;
}

std::string replace_id(std::string s, const std::string& id) {
  for (std::size_t at = s.find("{id}"); at != std::string::npos;
       at = s.find("{id}", at + id.size())) {
    s.replace(at, 4, id);
  }
  return s;
}

}  // namespace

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

  Task<void> accept_loop() {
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

  void count_closed() {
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
  void send(const std::shared_ptr<Conn>& conn, Out o) {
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

  void end_output(const std::shared_ptr<Conn>& conn, bool close) {
    conn->out_ended = true;
    conn->queue.clear();
    conn->front_sent = 0;
    if (!close) return;  // a failed write: the socket stays until the reader ends
    boost::system::error_code ec;
    conn->socket.shutdown(Socket::shutdown_both, ec);
    conn->socket.close(ec);
    if (conn->read_shut) count_closed();  // its reader has already gone
  }

  void pump(const std::shared_ptr<Conn>& conn) {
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
  static Task<void> flush(Impl* self, std::shared_ptr<Conn> conn) {
    boost::system::error_code ec;
    co_await conn->socket.async_wait(Socket::wait_write,
                                     asio::redirect_error(asio::use_awaitable, ec));
    conn->flushing = false;
    if (ec) co_return;  // the socket was closed
    self->pump(conn);
  }

  Task<void> reader(std::shared_ptr<Conn> conn) {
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

  Action default_action(const std::string& cmd, const json& request) {
    if (cmd == "apply-update") return check_installer(update_key, request);
    if (cmd == "hello") {
      return Action::ok({{"data",
                          {{"lease_id", "lease-" + std::to_string(++leases)},
                           {"stale_lease_found", stale_lease}}}});
    }
    if (cmd == "get-status") return Action::ok({{"state", state}});
    if (cmd == "connect") {
      state = "connected";
      return Action::ok().then_events(
          {{{"event", "state"}, {"state", "connecting"}},
           {{"event", "state"}, {"state", "connected"}, {"vpnIp", "10.8.0.2"}},
           {{"event", "state"}, {"state", "tunnel-ready"}}});
    }
    // The next hop is loopback, so a latency probe gets a real echo.
    if (cmd == "get-connection-info") {
      return Action::ok({{"data",
                          {{"defined", true},
                           {"serverHost", "vpn.example"},
                           {"serverIp", "192.0.2.1"},
                           {"vpnIp4", "10.8.0.2"},
                           {"gw4", "127.0.0.1"}}}});
    }
    if (cmd == "get-stats") {
      return Action::ok({{"data",
                          {{"bytesIn", 1},
                           {"bytesOut", 2},
                           {"packetsIn", 3},
                           {"packetsOut", 4},
                           {"lastPacketReceived", 5}}}});
    }
    if (cmd == "disconnect") {
      state = "disconnected";
      return Action::ok().then_events({{{"event", "state"}, {"state", "disconnected"}}});
    }
    return Action::ok();
  }

  void handle_line(const std::shared_ptr<Conn>& conn, std::string_view line) {
    // Most lines are read for their cmd and id alone; the value is parsed
    // when an action needs it.
    json request;
    std::string cmd, id;
    bool parsed = false;
    if (PlainRequest plain; scan_plain(line, plain)) {
      cmd = plain.cmd;
      id = plain.id;
    } else {
      request = json::parse(line.begin(), line.end(), nullptr, false);
      if (!request.is_object()) return;
      cmd = request.value("cmd", "");
      id = id_text(request);
      parsed = true;
    }
    const auto whole = [&]() -> json& {
      if (!parsed) request = json::parse(line.begin(), line.end(), nullptr, false);
      parsed = true;
      return request;
    };

    // A set action is used in place; only one that changes is copied.
    Action local;
    const Action* action = &local;
    if (auto p = pushed.find(cmd); p != pushed.end() && !p->second.empty()) {
      local = std::move(p->second.front());
      p->second.pop_front();
    } else if (auto a = actions.find(cmd); a != actions.end()) {
      action = &a->second;
    } else if (auto handled = handler ? handler(cmd, whole()) : std::nullopt) {
      local = std::move(*handled);
    } else {
      local = default_action(cmd, cmd == "apply-update" ? whole() : request);
    }
    if (action->echo) {
      if (action != &local) local = *action;
      local.fields["data"] = std::move(whole());
      action = &local;
    }
    if (action->delay > 0ms) {
      asio::co_spawn(io, delayed(this, conn, cmd, id, *action), asio::detached);
    } else {
      perform(conn, cmd, id, *action);
    }
  }

  static Task<void> delayed(Impl* self, std::shared_ptr<Conn> conn, std::string cmd, std::string id,
                            Action action) {
    asio::steady_timer t(self->io, action.delay);
    co_await t.async_wait(asio::use_awaitable);
    self->perform(conn, cmd, id, action);
  }

  static std::string line_of(const json& value) {
    std::string bytes = value.dump(-1, ' ', false, json::error_handler_t::replace);
    bytes += '\n';
    return bytes;
  }

  void perform(const std::shared_ptr<Conn>& conn, const std::string& cmd, const std::string& id,
               const Action& action) {
    switch (action.kind) {
      case Action::Kind::never:
        return;
      case Action::Kind::close:
        send(conn, Out{Out::Kind::close, {}});
        return;
      case Action::Kind::raw:
        for (const auto& chunk : action.chunks) send(conn, Out{Out::Kind::bytes, replace_id(chunk, id)});
        break;
      case Action::Kind::reply:
      case Action::Kind::hold: {
        std::string bytes;
        if (!plain_reply(bytes, id, cmd, action.fields)) {
          json reply = {{"id", id}, {"reply", cmd}, {"ok", true}};
          for (auto& [k, v] : action.fields.items()) reply[k] = v;
          bytes = line_of(reply);
        }
        if (action.kind == Action::Kind::hold) {
          held.emplace_back(conn, std::move(bytes));
          return;
        }
        send(conn, Out{Out::Kind::bytes, std::move(bytes)});
        break;
      }
    }
    for (const auto& e : action.events) send(conn, Out{Out::Kind::bytes, line_of(e)});
    if (!action.later_events.empty()) {
      asio::co_spawn(io, send_later(this, conn, action.later_delay, action.later_events),
                     asio::detached);
    }
  }

  // A closed connection gets nothing; the timer does not keep it open.
  static Task<void> send_later(Impl* self, std::weak_ptr<Conn> weak, std::chrono::milliseconds d,
                               std::vector<json> events) {
    asio::steady_timer t(self->io, d);
    co_await t.async_wait(asio::use_awaitable);
    auto conn = weak.lock();
    if (!conn) co_return;
    for (const auto& e : events) self->send(conn, Out{Out::Kind::bytes, line_of(e)});
  }
};

FakeService::FakeService(std::string socket_path)
    : path_(std::move(socket_path)), impl_(std::make_unique<Impl>()) {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  asio::local::stream_protocol::endpoint ep(path_);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeService::~FakeService() {
  // Close every connection first: a task waiting on a socket would keep it
  // open past the io_context.
  impl_->run_on_io([&] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& weak : impl_->all) {
      if (auto conn = weak.lock()) {
        conn->socket.close(ec);
        conn->out_ended = true;
        conn->queue.clear();
      }
    }
    impl_->held.clear();
    impl_->read_shut.clear();
    impl_->newest.reset();
  });
  impl_->io.stop();
  impl_->thread.join();
  ::unlink(path_.c_str());
}

void FakeService::set_action(const std::string& cmd, Action action) {
  impl_->run_on_io([&] { impl_->actions[cmd] = std::move(action); });
}
void FakeService::push_action(const std::string& cmd, Action action) {
  impl_->run_on_io([&] { impl_->pushed[cmd].push_back(std::move(action)); });
}
void FakeService::set_handler(Handler handler) {
  impl_->run_on_io([&] { impl_->handler = std::move(handler); });
}
void FakeService::set_stale_lease(bool stale) {
  impl_->run_on_io([&] { impl_->stale_lease = stale; });
}
void FakeService::set_update_key(std::string public_key) {
  impl_->run_on_io([&] { impl_->update_key = std::move(public_key); });
}
void FakeService::send_raw(std::string bytes) {
  impl_->run_on_io([&] {
    if (impl_->newest) impl_->send(impl_->newest, Out{Out::Kind::bytes, std::move(bytes)});
  });
}
void FakeService::send_event(const json& event) {
  send_raw(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}
void FakeService::release_held() {
  impl_->run_on_io([&] {
    for (auto& [weak, bytes] : impl_->held) {
      if (auto conn = weak.lock()) impl_->send(conn, Out{Out::Kind::bytes, std::move(bytes)});
    }
    impl_->held.clear();
  });
}
void FakeService::shutdown_read() {
  impl_->run_on_io([&] {
    if (!impl_->newest) return;
    boost::system::error_code ec;
    impl_->newest->read_shut = true;
    impl_->newest->socket.shutdown(Socket::shutdown_receive, ec);
  });
}
void FakeService::close_connection() {
  impl_->run_on_io([&] {
    if (impl_->newest) impl_->send(impl_->newest, Out{Out::Kind::close, {}});
  });
}
void FakeService::close_connection(std::size_t index) {
  impl_->run_on_io([&] {
    if (index >= impl_->all.size()) return;
    if (auto conn = impl_->all[index].lock()) impl_->send(conn, Out{Out::Kind::close, {}});
  });
}

std::vector<FakeService::Received> FakeService::received() const {
  std::lock_guard lock(impl_->m);
  std::vector<Received> out;
  out.reserve(impl_->received.size());
  for (const auto& l : impl_->received)
    out.push_back(Received{impl_->conn_bytes[l.connection].substr(l.offset, l.size), l.at,
                           l.connection});
  return out;
}
std::vector<std::string> FakeService::lines() const {
  std::vector<std::string> out;
  for (auto& r : received()) out.push_back(r.line);
  return out;
}
std::vector<std::string> FakeService::lines_of(const std::string& cmd) const {
  std::vector<std::string> out;
  for (auto& r : received()) {
    json j = json::parse(r.line, nullptr, false);
    if (j.is_object() && j.value("cmd", "") == cmd) out.push_back(r.line);
  }
  return out;
}
std::vector<Clock::time_point> FakeService::heartbeat_times() const {
  std::vector<Clock::time_point> out;
  for (auto& r : received()) {
    json j = json::parse(r.line, nullptr, false);
    if (j.is_object() && j.value("cmd", "") == "heartbeat") out.push_back(r.at);
  }
  return out;
}
std::size_t FakeService::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->conn_bytes.size();
}
std::size_t FakeService::closed_connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->closed;
}
std::string FakeService::bytes_of_connection(std::size_t index) const {
  std::lock_guard lock(impl_->m);
  return index < impl_->conn_bytes.size() ? impl_->conn_bytes[index] : std::string();
}
bool FakeService::wait_for_lines(std::size_t n) const {
  return impl_->wait([&] { return impl_->received.size() >= n; });
}
bool FakeService::wait_for_connections(std::size_t n) const {
  return impl_->wait([&] { return impl_->conn_bytes.size() >= n; });
}
bool FakeService::wait_for_closed(std::size_t n) const {
  return impl_->wait([&] { return impl_->closed >= n; });
}

}  // namespace zv::fake
