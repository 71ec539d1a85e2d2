// The scripted service's control side: Action's builders, binding the
// socket and tearing everything down, and the calls a test makes to steer it
// or to read what it saw, each carried out on the service's thread (or under
// its lock) before it returns.
#include "tools/fake-service/fake_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "tools/fake-service/detail/fake_service_parts.hpp"

namespace zv::fake {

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
// The refusal travels as ordinary reply fields: `ok` here only stores them, so its name does not
// clash with the "ok": false inside. The kind stays the default one.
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
// Built like an `ok` reply, but the changed kind marks its bytes to wait in `held` until
// release_held() sends them.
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
// The && lets the modifiers chain on a temporary, as in Action::ok(f).after(50ms).then_events(e);
// a named Action needs std::move first.
Action Action::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}
Action Action::then_events(std::vector<json> e) && {
  events = std::move(e);
  return std::move(*this);
}
// Uses its own delay and list, so one action can carry both a late reply and events that come
// later still.
Action Action::then_events_after(std::chrono::milliseconds d, std::vector<json> e) && {
  later_delay = d;
  later_events = std::move(e);
  return std::move(*this);
}

FakeService::FakeService(std::string socket_path)
    : path_(std::move(socket_path)), impl_(std::make_unique<Impl>()) {
  struct stat st {};
  // A socket file left by an earlier run would make bind fail. lstat does not follow a symlink,
  // and anything that is not a socket is left in place, so bind then throws.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  asio::local::stream_protocol::endpoint ep(path_);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before run() starts, because an io_context without work returns from run() at once.
  // Bind errors have already thrown by now, with no thread to join.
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
        // Tasks still holding the connection see that nothing more may go out.
        conn->out_ended = true;
        conn->queue.clear();
      }
    }
    impl_->held.clear();
    impl_->read_shut.clear();
    impl_->newest.reset();
  });
  // Stop only after the cleanup has run: a stopped io_context would never execute the posted
  // function, and run_on_io would wait forever. The join keeps Impl alive until its thread has
  // ended.
  impl_->io.stop();
  impl_->thread.join();
  ::unlink(path_.c_str());
}

// Like every call that goes through run_on_io, this blocks until the io thread has done the work,
// so calling it from that thread, say inside a handler, would deadlock.
void FakeService::set_action(const std::string& cmd, Action action) {
  impl_->run_on_io([&] { impl_->actions[cmd] = std::move(action); });
}
void FakeService::push_action(const std::string& cmd, Action action) {
  impl_->run_on_io([&] { impl_->pushed[cmd].push_back(std::move(action)); });
}
void FakeService::set_handler(Handler handler) {
  impl_->run_on_io([&] { impl_->handler = std::move(handler); });
}
void FakeService::hold_reply(const std::string& cmd, std::chrono::milliseconds d, bool events_too) {
  // A second hold for the same command replaces the first; they do not add up.
  impl_->run_on_io([&] { impl_->held_replies[cmd] = Impl::HeldReply{d, events_too}; });
}
void FakeService::set_stale_lease(bool stale) {
  impl_->run_on_io([&] { impl_->stale_lease = stale; });
}
void FakeService::set_update_key(std::string public_key) {
  impl_->run_on_io([&] { impl_->update_key = std::move(public_key); });
}
void FakeService::send_raw(std::string bytes) {
  impl_->run_on_io([&] {
    // With no connection yet the bytes are dropped, not kept for the next one.
    if (impl_->newest) impl_->send(impl_->newest, Out{Out::Kind::bytes, std::move(bytes)});
  });
}
void FakeService::send_event(const json& event) {
  // Invalid UTF-8 is replaced instead of throwing, and newlines inside strings are escaped, so the
  // event stays one line.
  send_raw(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}
void FakeService::release_held() {
  impl_->run_on_io([&] {
    for (auto& [weak, bytes] : impl_->held) {
      if (auto conn = weak.lock()) impl_->send(conn, Out{Out::Kind::bytes, std::move(bytes)});
    }
    // Emptied so that a second release does not send the moved-from strings.
    impl_->held.clear();
  });
}
void FakeService::shutdown_read() {
  impl_->run_on_io([&] {
    if (!impl_->newest) return;
    boost::system::error_code ec;
    // Set in the same io-thread step as the shutdown, so a reader that resumes on end of file
    // already finds the flag.
    impl_->newest->read_shut = true;
    impl_->newest->socket.shutdown(Socket::shutdown_receive, ec);
  });
}
void FakeService::close_connection() {
  impl_->run_on_io([&] {
    // Sent as an output item instead of closing the socket here, so that it keeps its place behind
    // bytes still queued.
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
  // Each line is kept as a position in its connection's bytes: offset 10 and size 5 give
  // substr(10, 5). The copies stay valid after the lock is released, while those bytes go on
  // growing.
  for (const auto& l : impl_->received)
    out.push_back(
        Received{impl_->conn_bytes[l.connection].substr(l.offset, l.size), l.at, l.connection});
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
    // Parsing without exceptions turns a malformed line into a discarded value, which is_object()
    // then skips.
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
  // One entry per connection, and received() indexes by it, so entries must outlive their
  // connections.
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
// Counts run from the service's start, not from this call: with 3 lines received, waiting for 2
// returns true at once. False means 60 seconds passed without reaching n.
bool FakeService::wait_for_lines(std::size_t n) const {
  return impl_->wait([&] { return impl_->received.size() >= n; });
}
bool FakeService::wait_for_connections(std::size_t n) const {
  return impl_->wait([&] { return impl_->conn_bytes.size() >= n; });
}
bool FakeService::wait_for_closed(std::size_t n) const {
  return impl_->wait([&] { return impl_->closed >= n; });
}
bool FakeService::wait_for_late_answers(std::size_t n) const {
  return impl_->wait([&] { return impl_->late_answers >= n; });
}

}  // namespace zv::fake
