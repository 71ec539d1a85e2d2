#include "src/pipe/vpn_ipc.hpp"

#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <cassert>
#include <cstring>
#include <unordered_map>

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#ifndef ZV_APP_VERSION
#define ZV_APP_VERSION "0.0.0"
#endif

namespace vorlix {

namespace asio = boost::asio;
using zv::err;
using zv::Result;
using zv::Status;

namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::vpn_ipc";
constexpr std::size_t kMaxDepth = 127;
constexpr std::size_t kReadBuffer = 8192;

// ---------------------------------------------------------------------------
// Record reading: object or array form, a repeated key counts once with its
// last value.

constexpr zv::json::ReadOptions kPipeRules{zv::json::Duplicates::KeepLast, kMaxDepth};

template <class T>
Result<T> read_record(const json& value, const zv::json::Record<T>& record) {
  return zv::json::read_value(value, record, kPipeRules).to_result();
}

const auto kServiceReply = zv::json::Record<ServiceReply>("ServiceReply")
                               .field("id", &ServiceReply::id)
                               .field("reply", &ServiceReply::reply)
                               .field("ok", &ServiceReply::ok)
                               .field("error", &ServiceReply::error)
                               .field("state", &ServiceReply::state)
                               .field("vpnIp", &ServiceReply::vpnIp)
                               .field("data", &ServiceReply::data);

const auto kServiceEvent = zv::json::Record<ServiceEvent>("ServiceEvent")
                               .field("event", &ServiceEvent::event)
                               .field("state", &ServiceEvent::state)
                               .field("info", &ServiceEvent::info)
                               .field("vpnIp", &ServiceEvent::vpnIp)
                               .field("fatal", &ServiceEvent::fatal)
                               .field("text", &ServiceEvent::text)
                               .field("url", &ServiceEvent::url)
                               .field("bytesIn", &ServiceEvent::bytesIn)
                               .field("bytesOut", &ServiceEvent::bytesOut)
                               .field("packetsIn", &ServiceEvent::packetsIn)
                               .field("packetsOut", &ServiceEvent::packetsOut);

const auto kHelloReply = zv::json::Record<HelloReply>("HelloReply")
                             .field("lease_id", &HelloReply::lease_id)
                             .field("stale_lease_found", &HelloReply::stale_lease_found);

const auto kVpnConnInfo = zv::json::Record<VpnConnInfo>("VpnConnInfo")
                              .field("defined", &VpnConnInfo::defined)
                              .field("serverHost", &VpnConnInfo::serverHost)
                              .field("serverIp", &VpnConnInfo::serverIp)
                              .field("vpnIp4", &VpnConnInfo::vpnIp4)
                              .field("gw4", &VpnConnInfo::gw4);

const auto kVpnStats = zv::json::Record<VpnStats>("VpnStats")
                           .field("bytesIn", &VpnStats::bytesIn)
                           .field("bytesOut", &VpnStats::bytesOut)
                           .field("packetsIn", &VpnStats::packetsIn)
                           .field("packetsOut", &VpnStats::packetsOut)
                           .field("lastPacketReceived", &VpnStats::lastPacketReceived);

// ---------------------------------------------------------------------------
// Text

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Code point starting at s[i] of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, len};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const zv::text::Utf8Step step = zv::text::utf8_step(s, i);
    if (step.need == 0 || step.got != step.need) return false;
    i += 1 + step.need;
  }
  return true;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// ---------------------------------------------------------------------------
// Messages

Result<ServiceReply> read_service_reply(const json& value) {
  return read_record(value, kServiceReply);
}
Result<ServiceEvent> read_service_event(const json& value) {
  return read_record(value, kServiceEvent);
}
Result<HelloReply> read_hello_reply(const json& value) { return read_record(value, kHelloReply); }
Result<VpnConnInfo> read_vpn_conn_info(const json& value) {
  return read_record(value, kVpnConnInfo);
}
Result<VpnStats> read_vpn_stats(const json& value) { return read_record(value, kVpnStats); }

json vpn_stats_to_json(const VpnStats& s) {
  return json{{"bytesIn", s.bytesIn},
              {"bytesOut", s.bytesOut},
              {"lastPacketReceived", s.lastPacketReceived},
              {"packetsIn", s.packetsIn},
              {"packetsOut", s.packetsOut}};
}

Result<json> parse_service_line(std::string_view line) {
  return zv::json::parse(line, zv::json::ParseOptions{kMaxDepth}).to_result();
}

LineKind classify_service_line(const json& value) {
  if (!value.is_object()) return LineKind::neither;
  if (value.contains("id") && value.contains("reply")) return LineKind::reply;
  if (value.contains("event")) return LineKind::event;
  return LineKind::neither;
}

std::string build_request_line(std::string_view cmd, std::string_view id, const json& params) {
  json request = json::object();
  request["id"] = std::string(id);
  request["cmd"] = std::string(cmd);
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) request[it.key()] = it.value();
  }
  return dump(request) + "\n";
}

std::string line_preview(std::string_view line) {
  constexpr std::size_t kMax = 200;
  if (line.size() <= kMax) return std::string(line);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut));
}

std::string decode_utf8_lossy(std::string_view s) { return zv::text::utf8_lossy(s); }

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void LineSplitter::append(std::string_view bytes) {
  // Drop the handled lines once they make up most of the buffer, so that the
  // unfinished line moves seldom.
  if (start_ > 0 && start_ >= pending_.size() / 2) {
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  pending_.append(bytes);
}

bool LineSplitter::next_line(std::string_view& line) {
  for (;;) {
    const void* hit = nullptr;
    if (scanned_ < pending_.size()) {
      hit = std::memchr(pending_.data() + scanned_, '\n', pending_.size() - scanned_);
    }
    const std::size_t lf =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - pending_.data())
            : pending_.size();
    scanned_total_ += (hit ? lf + 1 : lf) - scanned_;
    if (!hit) {
      scanned_ = pending_.size();
      return false;
    }
    std::string_view raw = std::string_view(pending_).substr(start_, lf - start_);
    start_ = scanned_ = lf + 1;
    if (is_valid_utf8(raw)) {
      line = trim_unicode_space(raw);
    } else {
      decoded_ = decode_utf8_lossy(raw);
      line = trim_unicode_space(decoded_);
    }
    if (!line.empty()) return true;
  }
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + zv::text::debug_quote(*text) + ")" : "None";
}

// ---------------------------------------------------------------------------
// Client cells

namespace {

template <class T>
struct Cell {
  zv::async::AsyncMutex m;
  T v{};
};

// Each connection has a generation; its tasks only ever reset cells that
// still belong to it, so a reader ending late cannot harm a newer pipe.
struct Connected {
  bool connected = false;
  std::uint64_t generation = 0;  // of the newest connection opened
};
struct Pending {
  zv::async::OneShotSender<ServiceReply> slot;
  std::uint64_t generation = 0;
};
struct Writer {
  zv::async::Sender<PipeWrite> tx;
  std::uint64_t generation = 0;
};
struct Lease {
  std::string id;
  std::uint64_t generation = 0;
};
struct Heartbeat {
  zv::async::TaskHandle task;
  std::shared_ptr<std::atomic<bool>> stopped;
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
  Cell<Connected> pipe_connected;
  Cell<std::unordered_map<std::string, Pending>> pending_replies;
  Cell<std::uint64_t> next_request_id{.v = 1};
  std::atomic<std::shared_ptr<zv::async::Sender<ServiceEvent>>> event_sender;
  Cell<std::optional<zv::async::Receiver<ServiceEvent>>> event_receiver;
  Cell<std::optional<Writer>> writer_sender;
  Cell<std::optional<zv::async::Sender<PipeDrop>>> pipe_drop_sender;
  Cell<std::optional<Lease>> lease_id;
  Cell<std::optional<Heartbeat>> heartbeat_handle;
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

struct Sent {
  ServiceReply reply;
  std::uint64_t generation = 0;  // of the connection it went out on
};

Task<Sent> send_on_pipe(CellsPtr c, std::string cmd, json params) {
  std::uint64_t generation = 0;
  {
    auto g = co_await c->pipe_connected.m.lock();
    if (!c->pipe_connected.v.connected) {
      co_return Sent{failure("0", cmd, "Not connected to VPN service"), 0};
    }
    generation = c->pipe_connected.v.generation;
  }
  std::string id;
  {
    auto g = co_await c->next_request_id.m.lock();
    id = std::to_string(c->next_request_id.v++);  // wraps to 0 after the largest value
  }
  std::string line = build_request_line(cmd, id, params);

  auto [reply_tx, reply_rx] = zv::async::oneshot<ServiceReply>();
  {
    auto g = co_await c->pending_replies.m.lock();
    c->pending_replies.v.insert_or_assign(id, Pending{std::move(reply_tx), generation});
  }

  std::optional<std::string> failed;  // the complete error text
  {
    auto g = co_await c->writer_sender.m.lock();  // held until the line is written
    auto& writer = c->writer_sender.v;
    if (!writer || writer->generation != generation) {
      failed = "Write error: Not connected";
    } else {
      auto [ack_tx, ack_rx] = zv::async::oneshot<Status>();
      if (!writer->tx.send(PipeWrite{std::move(line), std::move(ack_tx)})) {
        failed = "Write error: Writer channel closed";
      } else {
        auto ack = co_await ack_rx.recv();
        if (!ack) {
          failed = "Write error: Writer dropped";
        } else if (!ack->ok()) {
          failed = ack->error();  // already "Write error: …"
        }
      }
    }
  }
  auto forget = [](CellsPtr c, std::string id) -> Task<void> {
    auto g = co_await c->pending_replies.m.lock();
    c->pending_replies.v.erase(id);
  };
  if (failed) {
    co_await forget(c, id);
    co_return Sent{failure(id, cmd, std::move(*failed)), generation};
  }

  auto got = co_await zv::async::with_timeout(c->options.durations.reply_timeout, reply_rx.recv());
  if (!got) {
    co_await forget(c, id);
    co_return Sent{failure(id, cmd, "Service reply timeout"), generation};
  }
  if (!*got) {
    co_await forget(c, id);
    co_return Sent{failure(id, cmd, "Reply channel dropped"), generation};
  }
  co_return Sent{std::move(**got), generation};
}

Task<void> writer_task(CellsPtr c, zv::async::Receiver<PipeWrite> rx, zv::platform::PipeStream pipe,
                       std::uint64_t generation) {
  for (;;) {
    // (not in the loop condition: g++ 12 mishandles co_await there)
    auto item = co_await rx.recv();
    if (!item) break;
    std::string_view rest = item->line;
    std::optional<std::string> error;
    while (!rest.empty()) {
      boost::system::error_code ec;
      std::size_t n = co_await pipe.async_write_some(asio::buffer(rest.data(), rest.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        error = zv::platform::io_error_text(ec);
        break;
      }
      if (n == 0) {
        error = "write zero";
        break;
      }
      rest.remove_prefix(n);
    }
    if (!error) {
      item->ack.send(Status{});
      continue;
    }
    {
      auto g = co_await c->pipe_connected.m.lock();
      if (c->pipe_connected.v.generation == generation) c->pipe_connected.v.connected = false;
    }
    item->ack.send(err("Write error: " + *error));
    co_return;
  }
}

Task<void> handle_service_line(const CellsPtr& c, const std::string& line) {
  auto parsed = parse_service_line(line);
  if (!parsed) {
    zv::log::warn(kTarget, "[vpn-ipc] Invalid JSON from service: {}", line_preview(line));
    co_return;
  }
  switch (classify_service_line(*parsed)) {
    case LineKind::reply: {
      auto reply = read_service_reply(*parsed);
      if (!reply) co_return;
      auto g = co_await c->pending_replies.m.lock();
      auto node = c->pending_replies.v.extract(reply->id);
      if (!node.empty()) node.mapped().slot.send(std::move(*reply));
      co_return;
    }
    case LineKind::event: {
      auto event = read_service_event(*parsed);
      if (!event) co_return;
      if (auto sender = c->event_sender.load()) sender->send(std::move(*event));
      co_return;
    }
    case LineKind::neither:
      zv::log::warn(kTarget, "[vpn-ipc] Unknown message from service: {}", line_preview(line));
      co_return;
  }
}

Task<void> close_sequence(CellsPtr c, std::uint64_t generation) {
  bool newest = false;
  {
    auto g = co_await c->pipe_connected.m.lock();
    newest = c->pipe_connected.v.generation == generation;
    if (newest) c->pipe_connected.v.connected = false;
  }
  {
    auto g = co_await c->writer_sender.m.lock();
    if (c->writer_sender.v && c->writer_sender.v->generation == generation)
      c->writer_sender.v.reset();
  }
  {
    auto g = co_await c->heartbeat_handle.m.lock();
    auto& hb = c->heartbeat_handle.v;
    if (hb && hb->generation == generation) {
      hb->stop();
      hb.reset();
    }
  }
  {
    auto g = co_await c->lease_id.m.lock();
    if (c->lease_id.v && c->lease_id.v->generation == generation) c->lease_id.v.reset();
  }
  {
    auto g = co_await c->pending_replies.m.lock();
    auto& map = c->pending_replies.v;
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.generation != generation) {
        ++it;
        continue;
      }
      ServiceReply closed;
      closed.id = it->first;
      closed.ok = false;
      closed.error = "Pipe closed";
      it->second.slot.send(std::move(closed));
      it = map.erase(it);
    }
  }
  if (newest) {
    auto g = co_await c->pipe_drop_sender.m.lock();
    if (c->pipe_drop_sender.v) c->pipe_drop_sender.v->send(PipeDrop{});
  }
}

Task<void> reader_task(CellsPtr c, zv::platform::PipeStream pipe, std::uint64_t generation) {
  std::vector<char> buffer(kReadBuffer, 0);
  LineSplitter splitter;
  for (;;) {
    boost::system::error_code ec;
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
    for (const auto& line : splitter.feed(std::string_view(buffer.data(), n))) {
      co_await handle_service_line(c, line);
    }
  }
  co_await close_sequence(c, generation);
}

Task<void> heartbeat_task(CellsPtr c, std::string lease_id,
                          std::shared_ptr<std::atomic<bool>> stopped) {
  zv::async::Interval ticks(co_await asio::this_coro::executor,
                            c->options.durations.heartbeat_interval);
  co_await ticks.tick();  // due at once; the first heartbeat goes out one interval later
  for (;;) {
    co_await ticks.tick();
    if (stopped->load()) co_return;  // never after a release has begun
    json params = {{"lease_id", lease_id}};
    auto sent = co_await send_on_pipe(c, std::string("heartbeat"), std::move(params));
    if (!sent.reply.ok) {
      zv::log::warn(kTarget, "[vpn-ipc] heartbeat failed: {}",
                    debug_optional_text(sent.reply.error));
    }
  }
}

Task<void> start_heartbeat_on(CellsPtr c, std::string lease_id, std::uint64_t generation) {
  auto g = co_await c->heartbeat_handle.m.lock();
  if (c->heartbeat_handle.v) c->heartbeat_handle.v->stop();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto task = zv::async::spawn_abortable(runtime_executor(),
                                         heartbeat_task(c, std::move(lease_id), stopped));
  c->heartbeat_handle.v = Heartbeat{std::move(task), std::move(stopped), generation};
}

Task<void> ensure_event_channel_of(const CellsPtr& c) {
  auto g = co_await c->event_receiver.m.lock();
  if (c->event_receiver.v) co_return;
  auto [tx, rx] = zv::async::channel<ServiceEvent>();
  c->event_sender.store(std::make_shared<zv::async::Sender<ServiceEvent>>(std::move(tx)));
  c->event_receiver.v = std::move(rx);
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
  c_->event_receiver.v = std::move(rx);
}

Task<bool> VpnIpcClient::is_connected() const {
  auto g = co_await c_->pipe_connected.m.lock();
  co_return c_->pipe_connected.v.connected;
}

Task<void> VpnIpcClient::ensure_event_channel() const { co_await ensure_event_channel_of(c_); }

Task<Status> VpnIpcClient::connect_pipe() const {
  auto c = c_;
  auto serial = co_await c->connect_lock.lock();
  {
    auto g = co_await c->pipe_connected.m.lock();
    if (c->pipe_connected.v.connected) {
      g.unlock();
      co_await ensure_event_channel_of(c);
      co_return Status{};
    }
  }
  const auto ex = runtime_executor();
  auto opened = zv::platform::open_service_pipe(ex, c->options.pipe);
  if (!opened) co_return err("Cannot connect to VPN service pipe: " + opened.error());

  std::uint64_t generation = 0;
  {
    auto g = co_await c->pipe_connected.m.lock();
    generation = ++c->pipe_connected.v.generation;
    c->pipe_connected.v.connected = true;
  }
  zv::log::info(kTarget, "[vpn-ipc] Connected to service pipe");
  co_await ensure_event_channel_of(c);

  auto [tx, rx] = zv::async::channel<PipeWrite>();
  {
    auto g = co_await c->writer_sender.m.lock();
    c->writer_sender.v = Writer{std::move(tx), generation};  // closes the previous queue
  }
  zv::async::spawn(ex, writer_task(c, std::move(rx), std::move(opened->write), generation));
  zv::async::spawn(ex, reader_task(c, std::move(opened->read), generation));
  co_return Status{};
}

Task<ServiceReply> VpnIpcClient::send_request(std::string_view cmd, json params) const {
  auto sent = co_await send_on_pipe(c_, std::string(cmd), std::move(params));
  co_return std::move(sent.reply);
}

Task<Result<HelloReply>> VpnIpcClient::send_hello() const {
  auto c = c_;
  json params = {{"app_pid", c->options.app_pid}, {"app_version", c->options.app_version}};
  auto sent = co_await send_on_pipe(c, std::string("hello"), std::move(params));
  const ServiceReply& reply = sent.reply;
  if (!reply.ok) co_return err(reply.error.value_or("hello failed"));
  if (!reply.data) co_return err("hello reply missing data");
  auto hello = read_hello_reply(*reply.data);
  if (!hello) co_return err("hello parse: " + hello.error());
  zv::log::info(kTarget, "[vpn-ipc] lease registered: {} (stale_prev={})", hello->lease_id,
                hello->stale_lease_found);
  {
    auto g = co_await c->lease_id.m.lock();
    c->lease_id.v = Lease{hello->lease_id, sent.generation};
  }
  co_await start_heartbeat_on(c, hello->lease_id, sent.generation);
  co_return std::move(hello);
}

Task<void> VpnIpcClient::start_heartbeat(std::string lease_id) const {
  std::uint64_t generation = 0;
  {
    auto g = co_await c_->pipe_connected.m.lock();
    generation = c_->pipe_connected.v.generation;
  }
  co_await start_heartbeat_on(c_, std::move(lease_id), generation);
}

Task<Status> VpnIpcClient::release_lease() const {
  auto c = c_;
  std::string lease;
  {
    auto g = co_await c->lease_id.m.lock();
    if (!c->lease_id.v) co_return Status{};
    lease = c->lease_id.v->id;
  }
  {
    auto g = co_await c->heartbeat_handle.m.lock();
    if (c->heartbeat_handle.v) {
      c->heartbeat_handle.v->stop();
      c->heartbeat_handle.v.reset();
    }
  }
  json params = {{"lease_id", lease}};
  auto sent = co_await send_on_pipe(c, std::string("release-lease"), std::move(params));
  {
    auto g = co_await c->lease_id.m.lock();
    c->lease_id.v.reset();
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
  auto g = co_await c_->lease_id.m.lock();
  if (!c_->lease_id.v) co_return std::nullopt;
  co_return c_->lease_id.v->id;
}

Task<bool> VpnIpcClient::heartbeat_alive() const {
  auto g = co_await c_->heartbeat_handle.m.lock();
  co_return c_->heartbeat_handle.v && !c_->heartbeat_handle.v->task.is_finished();
}

Task<std::optional<zv::async::Receiver<ServiceEvent>>> VpnIpcClient::take_event_receiver() const {
  auto g = co_await c_->event_receiver.m.lock();
  auto rx = std::move(c_->event_receiver.v);
  c_->event_receiver.v.reset();
  co_return rx;
}

Task<void> VpnIpcClient::set_pipe_drop_sender(zv::async::Sender<PipeDrop> sender) const {
  auto g = co_await c_->pipe_drop_sender.m.lock();
  c_->pipe_drop_sender.v = std::move(sender);
}

}  // namespace vorlix
