#include "tools/fake-service/fake_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <future>
#include <optional>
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

namespace {

struct Out {
  enum class Kind { bytes, close } kind = Kind::bytes;
  std::string bytes;
};

struct Conn {
  std::size_t index = 0;
  Socket socket;
  zv::async::Sender<Out> out;
  bool read_shut = false;  // reads end, the connection stays
  explicit Conn(Socket s) : socket(std::move(s)) {}
  void send(std::string bytes) { out.send(Out{Out::Kind::bytes, std::move(bytes)}); }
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
  bool stale_lease = false;
  Handler handler;
  std::optional<std::string> update_key;
  std::string state = "disconnected";
  unsigned leases = 0;

  // shared with the test thread
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Received> received;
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
      auto [tx, rx] = zv::async::channel<Out>();
      conn->out = std::move(tx);
      {
        std::lock_guard lock(m);
        conn->index = conn_bytes.size();
        conn_bytes.emplace_back();
      }
      cv.notify_all();
      newest = conn;
      all.push_back(conn);
      asio::co_spawn(io, writer(this, conn, std::move(rx)), asio::detached);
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

  static Task<void> writer(Impl* self, std::shared_ptr<Conn> conn, zv::async::Receiver<Out> rx) {
    for (;;) {
      auto o = co_await rx.recv();
      if (!o) break;
      boost::system::error_code ec;
      if (o->kind == Out::Kind::bytes) {
        // What queued up meanwhile goes out in the same write (a close or a
        // raw chunk keeps its own).
        std::optional<Out> after;
        while (!o->bytes.empty() && o->bytes.back() == '\n') {
          auto next = rx.try_recv();
          if (!next) break;
          if (next->kind != Out::Kind::bytes || next->bytes.empty() || next->bytes.back() != '\n') {
            after = std::move(next);
            break;
          }
          o->bytes += next->bytes;
        }
        co_await asio::async_write(conn->socket, asio::buffer(o->bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (after) {
          if (after->kind == Out::Kind::bytes) {
            co_await asio::async_write(conn->socket, asio::buffer(after->bytes),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
          } else {
            conn->socket.shutdown(Socket::shutdown_both, ec);
            conn->socket.close(ec);
            if (conn->read_shut) self->count_closed();
            break;
          }
        }
      } else {
        conn->socket.shutdown(Socket::shutdown_both, ec);
        conn->socket.close(ec);
        if (conn->read_shut) self->count_closed();  // its reader has already gone
        break;
      }
    }
  }

  Task<void> reader(std::shared_ptr<Conn> conn) {
    std::string pending;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await conn->socket.async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      if (conn->read_shut) co_return;
      {
        std::lock_guard lock(m);
        conn_bytes[conn->index].append(buf, n);
      }
      pending.append(buf, n);
      for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        handle_line(conn, std::move(line));
      }
    }
    if (conn->read_shut) co_return;        // our own shutdown, not the client's end
    conn->out = zv::async::Sender<Out>();  // ends the writer, which lets go of the socket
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

  void handle_line(const std::shared_ptr<Conn>& conn, std::string line) {
    json request = json::parse(line, nullptr, false);
    {
      std::lock_guard lock(m);
      received.push_back(Received{line, Clock::now(), conn->index});
    }
    cv.notify_all();
    if (!request.is_object()) return;
    const std::string cmd = request.value("cmd", "");
    const std::string id = id_text(request);

    Action action;
    if (auto p = pushed.find(cmd); p != pushed.end() && !p->second.empty()) {
      action = std::move(p->second.front());
      p->second.pop_front();
    } else if (auto a = actions.find(cmd); a != actions.end()) {
      action = a->second;
    } else if (auto handled = handler ? handler(cmd, request) : std::nullopt) {
      action = std::move(*handled);
    } else {
      action = default_action(cmd, request);
    }
    if (action.echo) action.fields["data"] = request;
    if (action.delay > 0ms) {
      asio::co_spawn(io, delayed(this, conn, cmd, id, std::move(action)), asio::detached);
    } else {
      perform(conn, cmd, id, action);
    }
  }

  static Task<void> delayed(Impl* self, std::shared_ptr<Conn> conn, std::string cmd, std::string id,
                            Action action) {
    asio::steady_timer t(self->io, action.delay);
    co_await t.async_wait(asio::use_awaitable);
    self->perform(conn, cmd, id, action);
  }

  void perform(const std::shared_ptr<Conn>& conn, const std::string& cmd, const std::string& id,
               const Action& action) {
    switch (action.kind) {
      case Action::Kind::never:
        return;
      case Action::Kind::close:
        conn->out.send(Out{Out::Kind::close, {}});
        return;
      case Action::Kind::raw:
        for (const auto& chunk : action.chunks) conn->send(replace_id(chunk, id));
        break;
      case Action::Kind::reply:
      case Action::Kind::hold: {
        json reply = {{"id", id}, {"reply", cmd}, {"ok", true}};
        for (auto& [k, v] : action.fields.items()) reply[k] = v;
        std::string bytes = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        if (action.kind == Action::Kind::hold) {
          held.emplace_back(conn, std::move(bytes));
          return;
        }
        conn->send(std::move(bytes));
        break;
      }
    }
    for (const auto& e : action.events)
      conn->send(e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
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
  // Close every connection first: a writer waiting on its queue would keep
  // its socket open past the io_context.
  impl_->run_on_io([&] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& weak : impl_->all) {
      if (auto conn = weak.lock()) {
        conn->socket.close(ec);
        conn->out = zv::async::Sender<Out>();
      }
    }
    impl_->held.clear();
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
    if (impl_->newest) impl_->newest->send(std::move(bytes));
  });
}
void FakeService::send_event(const json& event) {
  send_raw(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}
void FakeService::release_held() {
  impl_->run_on_io([&] {
    for (auto& [weak, bytes] : impl_->held) {
      if (auto conn = weak.lock()) conn->send(std::move(bytes));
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
    if (impl_->newest) impl_->newest->out.send(Out{Out::Kind::close, {}});
  });
}
void FakeService::close_connection(std::size_t index) {
  impl_->run_on_io([&] {
    if (index >= impl_->all.size()) return;
    if (auto conn = impl_->all[index].lock()) conn->out.send(Out{Out::Kind::close, {}});
  });
}

std::vector<FakeService::Received> FakeService::received() const {
  std::lock_guard lock(impl_->m);
  return impl_->received;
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
