// The client's only link to the privileged VPN service: numbered JSON
// requests over the service's local pipe, each answered by a reply with the
// same id within the reply time-out; unsolicited events; the lease with its
// heartbeat; and a signal to the owner when the pipe ends.
//
// How the client's calls return:
// - A request (anything that sends a line and waits for its reply) gives
//   RequestResult<T>: what it reads from a reply that says ok, or a
//   RequestError whose code tells the kinds of failure apart (below). Its
//   text is English and handed on as it is.
// - Opening the pipe gives zv::Status; a failure has Code::Connect.
// - Questions about the client's own state (is_connected, current_lease_id,
//   heartbeat_alive) and the event plumbing cannot fail: they give their
//   value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"
#include "platform/service_pipe.hpp"

namespace vorlix::pipe {

using json = nlohmann::json;
using zv::async::Task;

// ---------------------------------------------------------------------------
// Messages

struct ServiceReply {
  std::string id;
  std::string reply;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> state;
  std::optional<std::string> vpnIp;
  std::optional<json> data;  // never holds null
  bool operator==(const ServiceReply&) const = default;
};

struct ServiceEvent {
  std::string event;
  std::optional<std::string> state;
  std::optional<std::string> info;
  std::optional<std::string> vpnIp;
  std::optional<bool> fatal;
  std::optional<std::string> text;
  std::optional<std::string> url;
  std::optional<std::uint64_t> bytesIn;
  std::optional<std::uint64_t> bytesOut;
  std::optional<std::uint64_t> packetsIn;
  std::optional<std::uint64_t> packetsOut;
  bool operator==(const ServiceEvent&) const = default;
};

struct HelloReply {
  std::string lease_id;
  bool stale_lease_found = false;
  bool operator==(const HelloReply&) const = default;
};

struct VpnConnInfo {
  bool defined = false;
  std::string serverHost;
  std::string serverIp;
  std::string vpnIp4;
  std::string gw4;
  bool operator==(const VpnConnInfo&) const = default;
};

struct VpnStats {
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t packetsIn = 0;
  std::uint64_t packetsOut = 0;
  std::uint64_t lastPacketReceived = 0;
  bool operator==(const VpnStats&) const = default;
};

// The pipe's own kinds of failure (beside zv::Code::Timeout and Protocol).
// No open pipe to the service, or it ended before the reply.
inline constexpr zv::Code NotConnected = zv::Code::make<struct NotConnectedTag>("NotConnected");
// The service answered, and said no.
inline constexpr zv::Code Refused = zv::Code::make<struct RefusedTag>("Refused");

// Why a request brought no answer to read. The code is what callers branch
// on:
//   NotConnected  no open pipe, or it failed or closed before the reply:
//                 "Not connected to VPN service", "Write error: …",
//                 "Pipe closed"
//   Timeout       "Service reply timeout"
//   Refused       the service answered ok false; the text is its own
//   Protocol      the answer says ok but lacks or garbles what the request
//                 reads
// A refusal may come without a text: then the message is empty and told is
// false.
struct RequestError : zv::Error {
  bool told = true;

  RequestError() = default;
  RequestError(std::string message, zv::Code code, bool told = true)
      : zv::Error(std::move(message), code), told(told) {}

  // The text, or nothing for a refusal without one.
  std::optional<std::string> text() const {
    return told ? std::optional<std::string>(message) : std::nullopt;
  }
  // The text, or `fallback` for a refusal without one.
  std::string text_or(std::string_view fallback) const {
    return told ? message : std::string(fallback);
  }
  bool operator==(const RequestError&) const = default;
};

template <class T>
using RequestResult = zv::Result<T, RequestError>;

// Readers: the record or the reader's description of the first fault.
// ServiceReply and ServiceEvent only come from objects; the three payloads
// may also be arrays of their fields in order.
zv::Result<ServiceReply> read_service_reply(const json& value);
zv::Result<ServiceEvent> read_service_event(const json& value);
zv::Result<HelloReply> read_hello_reply(const json& value);
zv::Result<VpnConnInfo> read_vpn_conn_info(const json& value);
zv::Result<VpnStats> read_vpn_stats(const json& value);

// The front end's form: keys sorted, plain integers.
json vpn_stats_to_json(const VpnStats& stats);

// One received line parsed as JSON: a duplicate key keeps its last value,
// nesting deeper than 127 levels is refused.
zv::Result<json> parse_service_line(std::string_view line);

enum class LineKind { reply, event, neither };
LineKind classify_service_line(const json& value);

// {"id":…,"cmd":…} plus the members of `params` (when an object; they win
// over id and cmd), compact, keys sorted, one line feed.
std::string build_request_line(std::string_view cmd, std::string_view id, const json& params);

// The same into `out`, whose capacity is reused.
void append_request_line(std::string& out, std::string_view cmd, std::string_view id,
                         const json& params);

// One trimmed received line read straight into the record it turns out to
// be, with the outcome of parse_service_line, classify_service_line and the
// record readers together: invalid (no JSON), a reply or an event, unfit (a
// reply or event that does not read as its record), or neither.
struct ReadLine {
  enum class Kind { invalid, reply, event, unfit, neither };
  Kind kind = Kind::invalid;
  ServiceReply reply;  // when kind is reply
  ServiceEvent event;  // when kind is event
};
void read_service_line(std::string_view line, ReadLine& out);

// At most 200 bytes of a line, cut on a character boundary.
std::string line_preview(std::string_view line);

// Cuts a byte stream into lines at line feeds and decodes each complete line
// as UTF-8 (ill-formed sequences become U+FFFD), then trims white space.
// Splitting before decoding keeps a character whose bytes arrive in two reads
// intact. Empty lines are skipped.
//
// Each received byte is looked at once: the unfinished line keeps the offset
// up to which it has been searched, so a long line costs its length, not its
// length times the number of reads it spans.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view bytes);
  // The same, handing each line to `on_line` as a view valid for the call.
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    append(bytes);
    std::string_view line;
    while (next_line(line)) on_line(line);
  }
  // Bytes searched for line feeds so far.
  std::size_t scanned_bytes() const { return scanned_total_; }
  // Bytes of the line still waiting for its line feed.
  std::size_t unfinished() const { return pending_.size() - start_; }

 private:
  void append(std::string_view bytes);
  bool next_line(std::string_view& line);

  std::string pending_;
  std::size_t start_ = 0;    // where the unfinished line begins in pending_
  std::size_t scanned_ = 0;  // pending_ holds no line feed before this offset
  std::size_t scanned_total_ = 0;
  std::string decoded_;  // reused for lines that are not valid UTF-8
};

// None / Some("…") with the usual escapes.
std::string debug_optional_text(const std::optional<std::string>& text);

// ---------------------------------------------------------------------------
// The client

// The element of a connection's writer queue.
struct PipeWrite {
  std::string line;
  zv::async::OneShotSender<zv::Status> ack;
};

struct PipeDrop {};

class VpnIpcClient {
 public:
  struct Durations {
    std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(10);
  };
  struct Options {
    zv::platform::ServicePipeTarget pipe;
    Durations durations;
    std::string app_version = default_app_version();
    std::uint32_t app_pid = current_pid();
    // The longest line taken from the service; a longer one is dropped and
    // the pipe closed as that of a broken service.
    std::size_t max_line = 16 * 1024 * 1024;
    // Events waiting for the consumer (none runs before the first connect):
    // past this many, the oldest event that is neither "state" nor
    // "web-auth" makes room; those two kinds are never dropped.
    std::size_t max_queued_events = 1024;

    static std::string default_app_version();
    static std::uint32_t current_pid();
  };

  // The client's tasks (reader, writer, heartbeat) run on `ex`, the
  // runtime's; no pipe is opened yet.
  explicit VpnIpcClient(zv::async::Executor ex);
  VpnIpcClient(zv::async::Executor ex, Options options);
  // Copies share every cell.

  // Where the client's tasks run; tasks of a connection that its owner
  // starts run there too.
  const zv::async::Executor& executor() const;

  // Queries and the event channel.
  Task<bool> is_connected() const;
  Task<void> ensure_event_channel() const;
  // Opens the pipe unless one is open; starts its reader and writer tasks on
  // the client's executor. Error: "Cannot connect to VPN service pipe: …".
  Task<zv::Status> connect_pipe() const;

  // Ends every open connection: the heartbeat stops, the lease is dropped
  // without telling the service, waiting requests get "Pipe closed", the
  // service sees the end of the pipe, and no pipe-loss signal is sent.
  // Returns once the connections' tasks have ended. For the end of the run
  // (after release_lease) and for tests; a later connect_pipe opens anew.
  Task<void> close() const;

  // Requests.
  Task<RequestResult<ServiceReply>> send_request(std::string_view cmd, json params) const;

  // The lease; a failure keeps the lease the client had. A refusal without
  // a text reads "hello failed"; a reply without data or whose data does not
  // read is a Protocol error ("hello reply missing data", "hello parse: …").
  Task<RequestResult<HelloReply>> send_hello() const;
  Task<void> start_heartbeat(std::string lease_id) const;
  // Without a lease nothing is sent. "release_lease failed" for a refusal
  // without a text, as "cleanup_stale failed" below.
  Task<RequestResult<void>> release_lease() const;
  Task<RequestResult<void>> cleanup_stale() const;
  // The state the reply reports, even a refusal's; "disconnected" for an
  // answer without one.
  Task<RequestResult<std::string>> get_status() const;
  // A reply without data, or data that does not read, is a Protocol error.
  Task<RequestResult<VpnStats>> fetch_stats() const;
  Task<RequestResult<VpnConnInfo>> get_connection_info() const;
  Task<RequestResult<ServiceReply>> send_client_cert(std::string cert, std::string key,
                                                     std::string ca) const;
  Task<RequestResult<ServiceReply>> request_connect(std::string config) const;
  Task<RequestResult<ServiceReply>> request_disconnect() const;
  Task<RequestResult<ServiceReply>> enable_split_dns() const;
  Task<RequestResult<ServiceReply>> apply_update(std::string installer_path,
                                                 std::string version) const;

  // Queries.
  Task<std::optional<std::string>> current_lease_id() const;
  Task<bool> heartbeat_alive() const;
  // Where the running heartbeat's ticks count from (they fall on it plus
  // whole heartbeat intervals); nullopt without one. Other periodic work of
  // the connection ticks on the same grid, so that the runtime wakes once
  // for both.
  Task<std::optional<zv::async::Clock::time_point>> heartbeat_grid() const;

  // For VPN connection control: the receiver of the event queue (the cell is
  // left empty), and the sender that the close sequence signals.
  Task<std::optional<zv::async::Receiver<ServiceEvent>>> take_event_receiver() const;
  Task<void> set_pipe_drop_sender(zv::async::Sender<PipeDrop> sender) const;

  struct Cells;

 private:
  std::shared_ptr<Cells> c_;
};

}  // namespace vorlix::pipe
