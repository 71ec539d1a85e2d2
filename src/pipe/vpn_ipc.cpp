// The pipe client's calls: opening the pipe and closing it, the requests
// the callers make and the typed readings of their replies, the lease with
// its heartbeat, the event channel and the pipe-loss signal.
#include "src/pipe/vpn_ipc.hpp"

#include <unistd.h>

#include "base/log.hpp"
#include "src/pipe/detail/vpn_ipc_parts.hpp"

#ifndef ZV_APP_VERSION
// Fallback for builds that don't define the version; send_hello reports it to the service as
// app_version unless the options carry another.
#define ZV_APP_VERSION "0.0.0"
#endif

namespace vorlix::pipe {

using zv::Code;
using zv::Status;
using namespace vpn_ipc_parts;

namespace {

// ---------------------------------------------------------------------------
// Lease and heartbeat

Task<void> heartbeat_task(CellsPtr c, std::string lease_id,
                          std::shared_ptr<std::atomic<bool>> stopped,
                          zv::async::OneShotSender<bool> ended,
                          zv::async::Clock::time_point origin) {
  (void)ended;  // dropped with this frame, which tells close() the task is gone
  // Counts from the origin that the handle also stores, so heartbeat_grid() names exactly this
  // grid: with origin 100 s and an interval of 10 s, the tick at 100 sends nothing and heartbeats
  // fall at 110, 120 and so on.
  zv::async::Interval ticks(co_await asio::this_coro::executor,
                            c->options.durations.heartbeat_interval, origin);
  co_await ticks.tick();  // due at once; the first heartbeat goes out one interval later
  for (;;) {
    co_await ticks.tick();
    if (stopped->load()) co_return;  // never after a release has begun
    json params = {{"lease_id", lease_id}};
    auto sent = co_await send_on_pipe(c, "heartbeat", params);
    auto beat = judged(std::move(sent.answer));
    // A failed heartbeat is only logged and the loop goes on. The flag is read again because a
    // release or close may have begun during the wait for the reply, and a failure is then no
    // news.
    if (!beat && !stopped->load()) {
      zv::log::warn(kTarget, "[vpn-ipc] heartbeat failed: {}",
                    debug_optional_text(beat.failure().text()));
    }
  }
}

// Replaces the heartbeat under one lock, so the cell holds at most one and the old one is told to
// stop before the new one is spawned. It does not wait for the old task to end.
void start_heartbeat_on(const CellsPtr& c, std::string lease_id, std::uint64_t generation) {
  Lock lock(c->heartbeat_m);
  if (c->heartbeat_handle) c->heartbeat_handle->stop();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto [ended_tx, ended_rx] = zv::async::oneshot<bool>();
  const auto origin = zv::async::Clock::now();
  auto task = zv::async::spawn_abortable(
      c->ex, heartbeat_task(c, std::move(lease_id), stopped, std::move(ended_tx), origin));
  c->heartbeat_handle =
      Heartbeat{std::move(task), std::move(stopped), std::move(ended_rx), generation, origin};
}

// Stops the heartbeat and hands its handle to the caller, who can then wait on `ended` without
// holding the lock, as close() does.
std::optional<Heartbeat> take_heartbeat(VpnIpcClient::Cells& c) {
  Lock lock(c.heartbeat_m);
  std::optional<Heartbeat> hb = std::move(c.heartbeat_handle);
  // A moved-from optional still counts as holding a value. Without the reset, the next
  // start_heartbeat_on would call stop() on a handle whose `stopped` pointer is null.
  c.heartbeat_handle.reset();
  if (hb) hb->stop();
  return hb;
}

// Does nothing while the receiver is still in its cell. Once take_event_receiver() has emptied the
// cell, the next call makes a new pair and replaces the sender, so the receiver taken earlier is
// no longer fed through this cell.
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

VpnIpcClient::VpnIpcClient(zv::async::Executor ex) : VpnIpcClient(std::move(ex), Options{}) {}

VpnIpcClient::VpnIpcClient(zv::async::Executor ex, Options options)
    : c_(std::make_shared<Cells>(std::move(ex), std::move(options))) {
  auto [tx, rx] = zv::async::channel<ServiceEvent>();
  // No lock is needed yet: nobody else holds these cells. The channel exists from the start, so a
  // consumer can take the receiver before the first connect.
  c_->event_sender.store(std::make_shared<zv::async::Sender<ServiceEvent>>(std::move(tx)));
  c_->event_receiver = std::move(rx);
}

const zv::async::Executor& VpnIpcClient::executor() const { return c_->ex; }

Task<bool> VpnIpcClient::is_connected() const {
  Lock lock(c_->state_m);
  co_return c_->connected;
}

Task<void> VpnIpcClient::ensure_event_channel() const {
  ensure_event_channel_of(*c_);
  co_return;
}

Task<Status> VpnIpcClient::connect_pipe() const {
  // The frame keeps its own share of the cells, so they outlive the client object if that goes
  // away while this coroutine is suspended.
  auto c = c_;
  // Held until the coroutine returns. Of two overlapping calls the second waits here, then finds
  // `connected` set and returns success without opening another pipe.
  auto serial = co_await c->connect_lock.lock();
  {
    Lock lock(c->state_m);
    if (c->connected) {
      ensure_event_channel_of(*c);
      co_return Status{};
    }
  }
  const zv::async::Executor& ex = c->ex;
  auto opened = zv::platform::open_service_pipe(ex, c->options.pipe);
  // A failed open has changed no cell, so the caller can simply try again.
  if (!opened) {
    co_return zv::err("Cannot connect to VPN service pipe: " + opened.error(), Code::Connect);
  }

  std::shared_ptr<Conn> conn;
  auto [ended_tx, ended_rx] = zv::async::oneshot<bool>();
  {
    Lock lock(c->state_m);
    // Counted up under the lock from 0, so the first connection is 1 and 0 never belongs to a
    // connection.
    const std::uint64_t generation = ++c->generation;
    conn = std::make_shared<Conn>(generation, std::move(opened->write), ex);
    conn->cells = c;
    conn->reader_ended = std::move(ended_rx);
    c->connected = true;
  }
  zv::log::info(kTarget, "[vpn-ipc] Connected to service pipe");
  // Comes before the reader is spawned, so that its first event finds a channel to go to.
  ensure_event_channel_of(*c);
  {
    Lock lock(c->state_m);
    c->writer = conn;  // the previous connection takes no more requests
    // A weak entry: the list lets close() find the connection but does not keep it alive.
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
    // Collects everything under the lock and waits only after it is released, since a mutex must
    // not be held across a suspension.
    Lock lock(c->state_m);
    c->connected = false;
    c->writer.reset();
    for (auto& weak : c->open) {
      if (auto conn = weak.lock()) {
        // Must be set before the shutdown below; otherwise the reader could see the stream end
        // first and take it for a lost pipe.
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

namespace {

// A refusal without a text worded by the request itself.
RequestError refusal_or(RequestError e, std::string_view fallback) {
  // `told` separates a refusal without a text from one whose text is empty: only the first gets
  // the fallback. The new error has told true, so text() then returns the fallback.
  if (e.is(Refused) && !e.told) return RequestError{std::string(fallback), Refused};
  return e;
}

// The data of an ok reply read as T; `what` names the request in the error.
template <class T, class Read>
RequestResult<T> read_data(RequestResult<ServiceReply> reply, std::string_view what, Read read) {
  // An earlier failure passes through unchanged, still Refused, Timeout or NotConnected; only an
  // ok reply can become a Protocol error here.
  if (!reply) return std::move(reply).take_error();
  if (!reply->data) return RequestError{std::string(what) + " reply missing data", Code::Protocol};
  auto value = read(*reply->data);
  if (!value) return RequestError{std::string(what) + " parse: " + value.error(), Code::Protocol};
  return std::move(value).value();
}

}  // namespace

Task<RequestResult<ServiceReply>> VpnIpcClient::send_request(std::string_view cmd,
                                                             json params) const {
  // send_on_pipe takes `params` by reference, so this frame owns the object for the whole wait.
  // `cmd` is only a view: its text must live until the task completes.
  auto sent = co_await send_on_pipe(c_, cmd, params);
  co_return judged(std::move(sent.answer));
}

Task<RequestResult<HelloReply>> VpnIpcClient::send_hello() const {
  auto c = c_;
  json params = {{"app_pid", c->options.app_pid}, {"app_version", c->options.app_version}};
  // Calls send_on_pipe directly because judged() drops the generation, which the lease needs.
  auto sent = co_await send_on_pipe(c, "hello", params);
  auto reply = judged(std::move(sent.answer));
  if (!reply) co_return refusal_or(std::move(reply).take_error(), "hello failed");
  auto hello = read_data<HelloReply>(std::move(reply), "hello", read_hello_reply);
  if (!hello) co_return std::move(hello);
  zv::log::info(kTarget, "[vpn-ipc] lease registered: {} (stale_prev={})", hello->lease_id,
                hello->stale_lease_found);
  {
    Lock lock(c->lease_m);
    // Tied to the connection the hello went out on, not to the newest: if it left on 3 and 4
    // opened before the reply arrived, the lease still carries 3.
    c->lease_id = Lease{hello->lease_id, sent.generation};
  }
  start_heartbeat_on(c, hello->lease_id, sent.generation);
  co_return std::move(hello);
}

Task<void> VpnIpcClient::start_heartbeat(std::string lease_id) const {
  std::uint64_t generation = 0;
  {
    Lock lock(c_->state_m);
    // Takes the newest connection's generation, or 0 if none was ever opened. The lease cell is
    // left as it is.
    generation = c_->generation;
  }
  start_heartbeat_on(c_, std::move(lease_id), generation);
  co_return;
}

Task<RequestResult<void>> VpnIpcClient::release_lease() const {
  auto c = c_;
  std::string lease;
  {
    Lock lock(c->lease_m);
    if (!c->lease_id) co_return RequestResult<void>{};
    lease = c->lease_id->id;
  }
  // Before the request, so that no new heartbeat for this lease starts behind its release. The
  // handle is dropped without waiting for the task.
  take_heartbeat(*c);
  json params = {{"lease_id", lease}};
  auto sent = co_await send_on_pipe(c, "release-lease", params);
  {
    Lock lock(c->lease_m);
    // The lease is forgotten whatever the answer was. After a refusal or a time-out, a second call
    // finds no lease, sends nothing and returns success.
    c->lease_id.reset();
  }
  auto reply = judged(std::move(sent.answer));
  if (!reply) co_return refusal_or(std::move(reply).take_error(), "release_lease failed");
  zv::log::info(kTarget, "[vpn-ipc] lease released: {}", lease);
  co_return RequestResult<void>{};
}

Task<RequestResult<void>> VpnIpcClient::cleanup_stale() const {
  auto reply = co_await send_request("cleanup-stale", json::object());
  if (!reply) co_return refusal_or(std::move(reply).take_error(), "cleanup_stale failed");
  co_return RequestResult<void>{};
}

Task<RequestResult<std::string>> VpnIpcClient::get_status() const {
  auto sent = co_await send_on_pipe(c_, "get-status", json::object());
  // Looks at the raw reply because judged() would lose a refusal's state. Ok false with state
  // "connecting" gives "connecting"; ok true without a state gives "disconnected"; ok false
  // without a state falls through to the error below.
  if (auto* reply = std::get_if<ServiceReply>(&sent.answer); reply && (reply->ok || reply->state))
    co_return std::move(reply->state).value_or("disconnected");
  co_return judged(std::move(sent.answer)).take_error();
}

Task<RequestResult<VpnStats>> VpnIpcClient::fetch_stats() const {
  auto reply = co_await send_request("get-stats", json::object());
  // A refusal without a text keeps its empty message and told false here; no fallback is put in,
  // unlike in send_hello.
  co_return read_data<VpnStats>(std::move(reply), "get-stats", read_vpn_stats);
}

Task<RequestResult<VpnConnInfo>> VpnIpcClient::get_connection_info() const {
  auto reply = co_await send_request("get-connection-info", json::object());
  co_return read_data<VpnConnInfo>(std::move(reply), "get-connection-info", read_vpn_conn_info);
}

Task<RequestResult<ServiceReply>> VpnIpcClient::send_client_cert(std::string cert, std::string key,
                                                                 std::string ca) const {
  // The strings are moved into the request's JSON, which send_request then owns until the reply is
  // in.
  json params = {{"cert", std::move(cert)}, {"key", std::move(key)}, {"ca", std::move(ca)}};
  co_return co_await send_request("set-cert", std::move(params));
}

Task<RequestResult<ServiceReply>> VpnIpcClient::request_connect(std::string config) const {
  json params = {{"config", std::move(config)}};
  co_return co_await send_request("connect", std::move(params));
}

Task<RequestResult<ServiceReply>> VpnIpcClient::request_disconnect() const {
  co_return co_await send_request("disconnect", json::object());
}

Task<RequestResult<ServiceReply>> VpnIpcClient::enable_split_dns() const {
  co_return co_await send_request("enable-split-dns", json::object());
}

Task<RequestResult<ServiceReply>> VpnIpcClient::apply_update(std::string installer_path,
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
  // The handle can stay in its cell after the task has ended, so its presence alone does not prove
  // a running heartbeat.
  co_return c_->heartbeat_handle && !c_->heartbeat_handle->task.is_finished();
}

Task<std::optional<zv::async::Clock::time_point>> VpnIpcClient::heartbeat_grid() const {
  Lock lock(c_->heartbeat_m);
  if (!c_->heartbeat_handle || c_->heartbeat_handle->task.is_finished()) co_return std::nullopt;
  co_return c_->heartbeat_handle->origin;
}

Task<std::optional<zv::async::Receiver<ServiceEvent>>> VpnIpcClient::take_event_receiver() const {
  Lock lock(c_->event_m);
  auto rx = std::move(c_->event_receiver);
  // Leaves the cell truly empty: a second call gives nullopt, and ensure_event_channel_of sees
  // that a new channel is due.
  c_->event_receiver.reset();
  co_return rx;
}

Task<void> VpnIpcClient::set_pipe_drop_sender(zv::async::Sender<PipeDrop> sender) const {
  Lock lock(c_->drop_m);
  // Only one sender is kept; a later call replaces the earlier one.
  c_->pipe_drop_sender = std::move(sender);
  co_return;
}

}  // namespace vorlix::pipe
