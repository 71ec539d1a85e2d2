// The pipe's messages: records and their strict readers, the request line,
// and the received byte stream cut into lines and read into records.
#include <array>
#include <cstring>

#include "base/json_line.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "src/pipe/vpn_ipc.hpp"

namespace vorlix::pipe {

using zv::Result;

namespace {

// Turns received JSON lines into typed replies and events, and requests into lines. Bytes gather
// in LineSplitter, which hands out trimmed, non-blank lines. read_service_line tries the quick
// scan of feed_plain, then nlohmann's SAX parser, both driving a OnePass handler, and falls back
// to the record tables when neither accepts the line. Both ways should read a line alike, so a
// change to the reply or event record belongs in Field, its name table and read_service_line too.
// The depth limit is shared for the same reason.
constexpr std::size_t kMaxDepth = 127;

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
  // Each element is a pair that starts with a string, so nlohmann builds an object here and not an
  // array.
  return json{{"bytesIn", s.bytesIn},
              {"bytesOut", s.bytesOut},
              {"lastPacketReceived", s.lastPacketReceived},
              {"packetsIn", s.packetsIn},
              {"packetsOut", s.packetsOut}};
}

Result<json> parse_service_line(std::string_view line) {
  return zv::json::parse(line, zv::json::ParseOptions{kMaxDepth}).to_result();
}

// Looks only at which keys are present, not at their types: {"id":1,"reply":"x"} counts as a reply
// here and fails later, when the record is read. A line with "id", "reply" and "event" is a reply,
// because that test comes first.
LineKind classify_service_line(const json& value) {
  if (!value.is_object()) return LineKind::neither;
  if (value.contains("id") && value.contains("reply")) return LineKind::reply;
  if (value.contains("event")) return LineKind::event;
  return LineKind::neither;
}

void append_request_line(std::string& out, std::string_view cmd, std::string_view id,
                         const json& params) {
  // The old content goes but the capacity usually stays, so a caller that sends many lines can
  // pass the same string each time.
  out.clear();
  const zv::json_line::Member generated[] = {{"cmd", cmd}, {"id", id}};
  zv::json_line::append_object_line(out, generated, params);
}

std::string build_request_line(std::string_view cmd, std::string_view id, const json& params) {
  std::string out;
  append_request_line(out, cmd, id, params);
  return out;
}

std::string line_preview(std::string_view line) {
  constexpr std::size_t kMax = 200;
  if (line.size() <= kMax) return std::string(line);
  // line[cut] is the first byte left out. If it continues a UTF-8 character, the cut moves back to
  // that character's lead byte, so the whole character is dropped: with a three-byte character at
  // 199 to 201, cut goes from 200 to 199.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut));
}

// Views that next_line gave out earlier may dangle after this call, since the buffer can shift or
// reallocate.
void LineSplitter::append(std::string_view bytes) {
  // Drop the handled lines once they make up most of the buffer, so that the
  // unfinished line moves seldom.
  if (start_ > 0 && start_ >= pending_.size() / 2) {
    pending_.erase(0, start_);
    // scanned_ is an index into pending_ and never lies before start_, so it moves by the same
    // amount. With 10 bytes held, start_ 6 and scanned_ 10, 4 bytes stay and scanned_ becomes 4.
    scanned_ -= start_;
    start_ = 0;
  }
  pending_.append(bytes);
}

// Gives the next non-blank line, or false once no line feed is left; the unfinished rest stays for
// the next append. The view points into pending_ or decoded_, so it must be used before the next
// call of next_line or append.
bool LineSplitter::next_line(std::string_view& line) {
  for (;;) {
    const void* hit = nullptr;
    if (scanned_ < pending_.size()) {
      hit = std::memchr(pending_.data() + scanned_, '\n', pending_.size() - scanned_);
    }
    const std::size_t lf =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - pending_.data())
            : pending_.size();
    // Counts each byte searched once, line feeds included. For "ab\ncd" the first pass adds 3 and
    // the second, which finds no line feed, adds 2.
    scanned_total_ += (hit ? lf + 1 : lf) - scanned_;
    if (!hit) {
      // Remembers that the rest holds no line feed, so a long line arriving in many pieces is not
      // searched again from its start.
      scanned_ = pending_.size();
      return false;
    }
    // Begins at start_, not scanned_, because the head of the line may have been searched in an
    // earlier call.
    std::string_view raw = std::string_view(pending_).substr(start_, lf - start_);
    start_ = scanned_ = lf + 1;
    if (zv::text::is_utf8(raw)) {
      line = zv::text::trim_unicode_space(raw);
    } else {
      // The repaired text needs storage of its own that outlives this call, hence a member; the
      // next badly encoded line overwrites it.
      decoded_ = zv::text::utf8_lossy(raw);
      line = zv::text::trim_unicode_space(decoded_);
    }
    if (!line.empty()) return true;
  }
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  // Copies each line, as the views do not outlive the splitter's buffers.
  feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + zv::text::debug_quote(*text) + ")" : "None";
}

// ---------------------------------------------------------------------------
// Reading a received line once

namespace {

// Top-level members that a reply or an event reads.
enum Field : std::uint8_t {
  // Zero stands for a key nobody reads. mark() ignores it, so unknown members cannot make a line
  // unfit.
  kNone,
  kId,
  kReply,
  kOk,
  kError,
  kState,
  kVpnIp,
  kData,
  kEvent,
  kInfo,
  kFatal,
  kText,
  kUrl,
  // The four counters must stay consecutive and in this place relative to each other: counters_ is
  // indexed by the distance from kBytesIn, 0 to 3.
  kBytesIn,
  kBytesOut,
  kPacketsIn,
  kPacketsOut,
  kFieldCount
};

Field field_of(std::string_view key) {
  // One entry for each enumerator but kNone, hence the minus one. Too many entries do not compile;
  // a missing one leaves an empty name mapped to kNone, and that member would be silently ignored.
  static constexpr std::array<std::pair<std::string_view, Field>, kFieldCount - 1> kFields{{
      {"id", kId},
      {"reply", kReply},
      {"ok", kOk},
      {"error", kError},
      {"state", kState},
      {"vpnIp", kVpnIp},
      {"data", kData},
      {"event", kEvent},
      {"info", kInfo},
      {"fatal", kFatal},
      {"text", kText},
      {"url", kUrl},
      {"bytesIn", kBytesIn},
      {"bytesOut", kBytesOut},
      {"packetsIn", kPacketsIn},
      {"packetsOut", kPacketsOut},
  }};
  for (const auto& [name, f] : kFields) {
    if (name == key) return f;
  }
  return kNone;
}

enum class Kind : std::uint8_t { text, boolean, counter, any };

// kNone falls into the default and comes back as text, so callers test for it first.
Kind kind_of(Field f) {
  switch (f) {
    case kOk:
    case kFatal:
      return Kind::boolean;
    case kBytesIn:
    case kBytesOut:
    case kPacketsIn:
    case kPacketsOut:
      return Kind::counter;
    case kData:
      return Kind::any;
    default:
      return Kind::text;
  }
}

// SAX handler: follows the nesting, keeps the last value of each top-level
// member of interest (or that it had the wrong type), and builds `data`.
class OnePass {
 public:
  // absent must stay first, since slots_ starts out zeroed. null is kept apart from set so that a
  // required member given as null is refused while an optional one passes.
  enum class Slot : std::uint8_t { absent, null, set, bad };

  bool null() {
    // A null nested in `data` is a real value and is kept: {"data":{"a":null}} keeps "a", while
    // {"data":null} yields no data at all.
    if (capture()) return put(json(nullptr));
    if (depth_ == 1) mark(Slot::null);
    return true;
  }
  // A scalar value of `data` itself.
  bool data_scalar(json v) {
    data_ = std::move(v);
    slots_[kData] = Slot::set;
    return true;
  }
  bool at_data() const { return depth_ == 1 && field_ == kData; }
  bool boolean(bool v) {
    // The capture test comes first in each value callback, because field_ still says kData while
    // the nested values arrive. Values nested in other members match none of the branches and are
    // skipped.
    if (capture()) return put(json(v));
    if (at_data()) return data_scalar(json(v));
    if (depth_ == 1 && field_ != kNone) {
      if (kind_of(field_) == Kind::boolean) {
        (field_ == kOk ? ok_ : fatal_) = v;
        mark(Slot::set);
      } else {
        mark(Slot::bad);
      }
    }
    return true;
  }
  // nlohmann reports numbers with a minus sign here and the others as unsigned, so a counter of -5
  // is marked bad.
  bool number_integer(json::number_integer_t v) {
    if (capture()) return put(json(v));
    if (at_data()) return data_scalar(json(v));
    if (depth_ == 1) mark(Slot::bad);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (capture()) return put(json(v));
    if (at_data()) return data_scalar(json(v));
    if (depth_ == 1 && field_ != kNone) {
      if (kind_of(field_) == Kind::counter) {
        counters_[field_ - kBytesIn] = v;
        mark(Slot::set);
      } else {
        mark(Slot::bad);
      }
    }
    return true;
  }
  // Besides fractions and exponents, nlohmann sends integers too large for 64 bits here, so such a
  // counter is bad and not cut short.
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (capture()) return put(json(v));
    if (at_data()) return data_scalar(json(v));
    if (depth_ == 1) mark(Slot::bad);
    return true;
  }
  bool string(json::string_t& v) {
    if (capture()) return put(json(v));
    if (at_data()) return data_scalar(json(v));
    if (depth_ == 1 && field_ != kNone) {
      if (kind_of(field_) == Kind::text) {
        // Copied rather than moved: feed_plain passes its reused buffer, which would otherwise
        // lose its storage.
        texts_[field_] = v;
        mark(Slot::set);
      } else {
        mark(Slot::bad);
      }
    }
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the text parser

  bool start_object(std::size_t) {
    if (depth_ == 0) return root_object();  // nothing to build for the top
    return open(json::object());
  }
  // Also called by feed_plain, whose scanner reports no start of the object. Without it depth_
  // would stay 0 and the keys would be ignored.
  bool root_object() {
    depth_ = 1;
    root_object_ = true;
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (capture()) {
      // One key_ is enough for all levels: a container is placed under its key before its own keys
      // arrive, and after it closes a new key comes before the next value.
      key_ = k;
    } else if (depth_ == 1) {
      field_ = field_of(k);
      // Set whatever the value turns out to be, null included, to match the contains() tests of
      // classify_service_line.
      seen_[field_] = true;
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    // The details are dropped because a failed line is read again by the strict reader, which
    // decides the outcome.
    return false;
  }

  bool root_is_object() const { return root_object_; }
  bool has(Field f) const { return seen_[f]; }
  // A required member must hold a value of its type; an optional one may also be missing or null.
  bool fits(Field f, bool required) const {
    const Slot s = slots_[f];
    return required ? s == Slot::set : s != Slot::bad;
  }
  // Moves the string out while the slot stays set, so take each field once.
  std::optional<std::string> text(Field f) {
    if (slots_[f] != Slot::set) return std::nullopt;
    return std::move(texts_[f]);
  }
  // Does not look at the slot: call it for a required flag after fits(), or through optional_flag.
  bool flag(Field f) const { return f == kOk ? ok_ : fatal_; }
  std::optional<bool> optional_flag(Field f) const {
    if (slots_[f] != Slot::set) return std::nullopt;
    return flag(f);
  }
  std::optional<std::uint64_t> counter(Field f) const {
    if (slots_[f] != Slot::set) return std::nullopt;
    return counters_[f - kBytesIn];
  }
  std::optional<json> data() {
    if (slots_[kData] != Slot::set) return std::nullopt;
    return std::move(data_);
  }

 private:
  // Inside the value of `data`.
  bool capture() const { return capturing_; }

  void mark(Slot s) {
    if (field_ == kNone) return;
    // `data` takes any value; null there is the same as absent.
    if (field_ == kData && s == Slot::bad) s = Slot::set;
    // Overwrites what an earlier member of the same name left, so the last one decides:
    // "ok":1,"ok":true ends as set, and the reverse order as bad.
    slots_[field_] = s;
  }

  // Places a value inside the captured `data`.
  bool put(json v) {
    if (stack_.empty()) {
      data_ = std::move(v);
      return true;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      top[key_] = std::move(v);  // a repeated key keeps its last value
    }
    return true;
  }
  // Returns the address of the container where it now lives, so that later values are added in
  // place.
  json* place_container(json v) {
    if (stack_.empty()) {
      data_ = std::move(v);
      return &data_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    // Replaces an earlier value under the same key; without this, two objects with one key would
    // be merged.
    slot = std::move(v);
    return &slot;
  }

  bool open(json container) {
    // The root counts as level 1, so 127 nested containers pass and the 128th stops the parse.
    if (++depth_ > kMaxDepth) return false;
    if (depth_ == 1) {
      root_object_ = container.is_object();
      return true;
    }
    // Depth 2 means the container is itself the value of a top-level member. For `data` capturing
    // starts here; for another known member a container is the wrong type, as in {"id":{}}.
    if (depth_ == 2 && field_ == kData) {
      capturing_ = true;
      slots_[kData] = Slot::set;
    } else if (depth_ == 2) {
      mark(Slot::bad);
    }
    if (capturing_) stack_.push_back(place_container(std::move(container)));
    return true;
  }
  bool close() {
    if (capturing_) {
      stack_.pop_back();
      // The stack runs empty when the outermost container of `data` closes, and later members are
      // then handled as top-level ones again.
      if (stack_.empty()) capturing_ = false;
    }
    --depth_;
    return true;
  }

  // 0 before the root opens, 1 among its members, 2 or more inside a member's container.
  std::size_t depth_ = 0;
  bool root_object_ = false;
  Field field_ = kNone;
  std::array<bool, kFieldCount> seen_{};
  std::array<Slot, kFieldCount> slots_{};
  std::array<std::string, kFieldCount> texts_;
  bool ok_ = false, fatal_ = false;
  std::array<std::uint64_t, 4> counters_{};
  bool capturing_ = false;
  std::string key_;
  // The open containers of `data`, outermost first, each pointing into its parent. New elements go
  // only to the innermost one, so a parent's array cannot reallocate while a child is still on the
  // stack.
  std::vector<json*> stack_;
  json data_;
};

// Hands a line in the common form to the reader without the JSON lexer
// (which allocates as it goes): one flat object whose members are printable
// ASCII strings without escapes, true, false, null or unsigned integers of
// up to 19 digits. False for any other line; the handler is spoilt then.
bool feed_plain(std::string_view s, OnePass& p) {
  struct Feed {
    OnePass& p;
    std::string& text;
    bool key(std::string_view k) {
      text.assign(k);
      return p.key(text);
    }
    bool string(std::string_view v) {
      text.assign(v);
      return p.string(text);
    }
    bool boolean(bool v) { return p.boolean(v); }
    bool null() { return p.null(); }
    bool integer(std::string_view digits) {
      // Nineteen nines still fit in 64 unsigned bits, so the loop below cannot overflow. Twenty
      // digits might, and a minus sign needs the signed callback, so both are left to the SAX
      // parser.
      if (digits.front() == '-' || digits.size() > 19) return false;
      std::uint64_t v = 0;
      for (char d : digits) v = v * 10 + static_cast<std::uint64_t>(d - '0');
      return p.number_unsigned(v);
    }
  };
  // The handler wants a std::string reference; one buffer for each thread keeps its capacity from
  // line to line.
  thread_local std::string text;
  p.root_object();
  Feed feed{p, text};
  if (!zv::json_line::scan_flat_object(s, feed)) return false;
  p.end_object();
  return true;
}

// The same reading through the general strict reader: the judge for every
// line the one-pass reader does not take as valid JSON.
ReadLine::Kind read_in_two_steps(std::string_view line, ReadLine& out) {
  auto parsed = parse_service_line(line);
  if (!parsed) return ReadLine::Kind::invalid;
  switch (classify_service_line(*parsed)) {
    case LineKind::reply: {
      auto reply = read_service_reply(*parsed);
      // Valid JSON of a known kind with a missing or mistyped member is unfit, which is kept apart
      // from text that is not JSON. out.reply is left alone then.
      if (!reply) return ReadLine::Kind::unfit;
      out.reply = std::move(*reply);
      return ReadLine::Kind::reply;
    }
    case LineKind::event: {
      auto event = read_service_event(*parsed);
      if (!event) return ReadLine::Kind::unfit;
      out.event = std::move(*event);
      return ReadLine::Kind::event;
    }
    case LineKind::neither:
      break;
  }
  return ReadLine::Kind::neither;
}

}  // namespace

// Callers may reuse `out` for line after line. Only the record that the new kind names is filled;
// the other one may still hold an earlier line, so look at kind first.
void read_service_line(std::string_view line, ReadLine& out) {
  out.kind = [&] {
    // A byte order mark is no JSON white space (nlohmann's parser skips it).
    if (line.starts_with("\xEF\xBB\xBF")) return read_in_two_steps(line, out);
    OnePass p;
    // The quick scan goes first. It takes printable characters only, so the NUL test is needed
    // just for the lines it refuses.
    if (!feed_plain(line, p)) {
      // nlohmann's lexer takes a NUL byte for the end of the input; the
      // strict reader calls what follows trailing characters.
      if (line.find('\0') != std::string_view::npos) return read_in_two_steps(line, out);
      // The failed scan may have left a depth and some fields behind, which would mix with the
      // second reading.
      p = OnePass();
      if (!json::sax_parse(line.begin(), line.end(), &p, json::input_format_t::json, true)) {
        return read_in_two_steps(line, out);
      }
    }
    // Valid JSON such as [1] or 5 ends here.
    if (!p.root_is_object()) return ReadLine::Kind::neither;
    // The same order as in classify_service_line: a reply wins over an event.
    if (p.has(kId) && p.has(kReply)) {
      if (!p.fits(kId, true) || !p.fits(kReply, true) || !p.fits(kOk, true) ||
          !p.fits(kError, false) || !p.fits(kState, false) || !p.fits(kVpnIp, false)) {
        return ReadLine::Kind::unfit;
      }
      ServiceReply& r = out.reply;
      // Dereferencing relies on the checks above: a required slot is set, so text() holds a value.
      r.id = std::move(*p.text(kId));
      r.reply = std::move(*p.text(kReply));
      r.ok = p.flag(kOk);
      r.error = p.text(kError);
      r.state = p.text(kState);
      r.vpnIp = p.text(kVpnIp);
      r.data = p.data();
      return ReadLine::Kind::reply;
    }
    if (p.has(kEvent)) {
      // Only the members an event uses are checked; a mistyped "ok" or "id" beside them does no
      // harm.
      for (Field f : {kState, kInfo, kVpnIp, kFatal, kText, kUrl, kBytesIn, kBytesOut, kPacketsIn,
                      kPacketsOut}) {
        if (!p.fits(f, false)) return ReadLine::Kind::unfit;
      }
      if (!p.fits(kEvent, true)) return ReadLine::Kind::unfit;
      ServiceEvent& e = out.event;
      e.event = std::move(*p.text(kEvent));
      e.state = p.text(kState);
      e.info = p.text(kInfo);
      e.vpnIp = p.text(kVpnIp);
      // Stays empty when the member is missing or null, so the receiver can tell that from false;
      // the counters below likewise differ from 0.
      e.fatal = p.optional_flag(kFatal);
      e.text = p.text(kText);
      e.url = p.text(kUrl);
      e.bytesIn = p.counter(kBytesIn);
      e.bytesOut = p.counter(kBytesOut);
      e.packetsIn = p.counter(kPacketsIn);
      e.packetsOut = p.counter(kPacketsOut);
      return ReadLine::Kind::event;
    }
    return ReadLine::Kind::neither;
  }();
}

}  // namespace vorlix::pipe
