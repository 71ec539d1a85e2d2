// What a request gets: the action chosen for it (pushed, set, the handler's,
// else the built-in behaviour of a service that connects at once and checks a
// handed installer's signature), carried out now or after its delay, with
// the events that follow the reply.
#include <fstream>
#include <sstream>

#include "base/minisign.hpp"
#include "tools/fake-service/detail/fake_service_parts.hpp"

namespace zv::fake {

using parts::check_installer;
using parts::id_text;
using parts::PlainRequest;
using parts::replace_id;
using parts::reply_line;
using parts::scan_plain;

namespace {

// Reads in binary, so the bytes checked are those on disk. Gives nothing when the file can't be
// opened or the read goes bad. An empty file gives an empty string: copying no characters sets the
// fail bit on `out`, and only `in` is tested.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

namespace parts {

// What the real service must do before it runs a handed installer: check the
// file's signature itself, against its own key.
Action check_installer(const std::optional<std::string>& key_text, const json& request) {
  // The checks run from the key to the files and stop at the first that fails, with its reason as
  // the refusal's error; ok is reached only once verify holds for the very bytes read here.
  if (!key_text) return Action::refuse("no update key pinned");
  auto key = zv::minisign::parse_public_key(*key_text);
  if (!key) return Action::refuse("update key unreadable: " + key.error());
  auto path = request.find("installer_path");
  if (path == request.end() || !path->is_string()) return Action::refuse("installer_path missing");
  const std::string file = path->get<std::string>();
  auto installer = read_whole(file);
  if (!installer) return Action::refuse("cannot read " + file);
  // The suffix goes onto the full name: /tmp/setup.bin is checked against /tmp/setup.bin.sig.
  auto sig_text = read_whole(file + ".sig");
  if (!sig_text) return Action::refuse("cannot read " + file + ".sig");
  auto sig = zv::minisign::parse_signature(*sig_text);
  if (!sig) return Action::refuse("installer signature unreadable: " + sig.error());
  if (auto st = zv::minisign::verify(*key, *sig, *installer); !st)
    return Action::refuse("installer signature check failed: " + st.error());
  return Action::ok();
}

}  // namespace parts

// `request` may still be an unparsed null value here: handle_line makes sure of the parsed one for
// apply-update only. A new branch that reads `request` must be added to that condition too.
Action FakeService::Impl::default_action(const std::string& cmd, const json& request) {
  if (cmd == "apply-update") return check_installer(update_key, request);
  if (cmd == "hello") {
    return Action::ok({{"data",
                        {{"lease_id", "lease-" + std::to_string(++leases)},
                         {"stale_lease_found", stale_lease}}}});
  }
  if (cmd == "get-status") return Action::ok({{"state", state}});
  if (cmd == "connect") {
    // The state changes when the action is chosen, not when the reply leaves. If hold_reply delays
    // this reply, a get-status read meanwhile already answers "connected". A pushed, set or
    // handler action for connect skips this branch and leaves the state as it was.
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
  // Any other cmd, an empty one included, gets a bare ok.
  return Action::ok();
}

void FakeService::Impl::handle_line(const std::shared_ptr<Conn>& conn, std::string_view line) {
  // Most lines are read for their cmd and id alone; the value is parsed
  // when an action needs it.
  json request;
  std::string cmd, id;
  bool parsed = false;
  // The scanner hands out views, so cmd and id are copied into strings that a delayed answer can
  // take along.
  if (PlainRequest plain; scan_plain(line, plain)) {
    cmd = plain.cmd;
    id = plain.id;
  } else {
    // With exceptions off, bad JSON comes back as a discarded value, which is no object, so the
    // line is dropped without an answer.
    request = json::parse(line.begin(), line.end(), nullptr, false);
    if (!request.is_object()) return;
    cmd = request.value("cmd", "");
    id = id_text(request);
    parsed = true;
  }
  // Parses on first use and at most once; after the fallback above it only returns the value.
  const auto whole = [&]() -> json& {
    if (!parsed) request = json::parse(line.begin(), line.end(), nullptr, false);
    parsed = true;
    return request;
  };

  // A set action is used in place; only one that changes is copied.
  Action local;
  const Action* action = &local;
  // A used-up queue stays in the map, so the empty test is what lets the set action take over
  // again after the last pushed one.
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
  // The copy comes first so that a set action never keeps one request's data for the next. Moving
  // the request out is fine because nothing below reads it.
  if (action->echo) {
    if (action != &local) local = *action;
    local.fields["data"] = std::move(whole());
    action = &local;
  }
  if (auto h = held_replies.find(cmd); h != held_replies.end()) {
    if (action != &local) local = *action;
    action = &local;
    // The hold adds to the action's own delay: 50 ms with a hold of 200 ms answers after 250 ms.
    local.delay += h->second.delay;
    // Events sent now are cleared from the copy, or perform would send them a second time behind
    // the reply.
    if (!h->second.events_too) {
      for (const auto& e : local.events) send(conn, Out{Out::Kind::bytes, line_of(e)});
      local.events.clear();
    }
    // One hold covers one request.
    held_replies.erase(h);
  }
  if (action->delay > 0ms) {
    // The coroutine gets its own copy of the action, since the set one may be replaced before the
    // timer ends.
    asio::co_spawn(io, delayed(this, conn, cmd, id, *action), asio::detached);
  } else {
    perform(conn, cmd, id, *action);
  }
}

Task<void> FakeService::Impl::delayed(Impl* self, std::shared_ptr<Conn> conn, std::string cmd,
                                      std::string id, Action action) {
  asio::steady_timer t(self->io, action.delay);
  co_await t.async_wait(asio::use_awaitable);
  self->perform(conn, cmd, id, action);
  {
    // Counted after perform, so whoever waits for the count finds the answer already handed to
    // send. A delayed action that answers nothing counts as well.
    std::lock_guard lock(self->m);
    ++self->late_answers;
  }
  self->cv.notify_all();
}

std::string FakeService::Impl::line_of(const json& value) {
  // Invalid UTF-8 is replaced instead of making dump throw, and the compact form keeps the value
  // on one line.
  std::string bytes = value.dump(-1, ' ', false, json::error_handler_t::replace);
  bytes += '\n';
  return bytes;
}

void FakeService::Impl::perform(const std::shared_ptr<Conn>& conn, const std::string& cmd,
                                const std::string& id, const Action& action) {
  // Only raw and reply go on to the events below; never, close and hold return before them.
  switch (action.kind) {
    case Action::Kind::never:
      return;
    case Action::Kind::close:
      send(conn, Out{Out::Kind::close, {}});
      return;
    case Action::Kind::raw:
      for (const auto& chunk : action.chunks)
        send(conn, Out{Out::Kind::bytes, replace_id(chunk, id)});
      break;
    case Action::Kind::reply:
    case Action::Kind::hold: {
      std::string bytes;
      if (action.fields.is_object()) {
        reply_line(bytes, id, cmd, action.fields);
      } else {
        // Fields that are no object are laid over by their items: an array ["a"] adds "0":"a", and
        // null adds nothing.
        json reply = {{"id", id}, {"reply", cmd}, {"ok", true}};
        for (auto& [k, v] : action.fields.items()) reply[k] = v;
        bytes = line_of(reply);
      }
      if (action.kind == Action::Kind::hold) {
        // The line is built now, and only its sending waits.
        held.emplace_back(conn, std::move(bytes));
        return;
      }
      send(conn, Out{Out::Kind::bytes, std::move(bytes)});
      break;
    }
  }
  for (const auto& e : action.events) send(conn, Out{Out::Kind::bytes, line_of(e)});
  // The wait starts at the reply: a delay of 100 ms and a later_delay of 50 ms put these about 150
  // ms after the request.
  if (!action.later_events.empty()) {
    asio::co_spawn(io, send_later(this, conn, action.later_delay, action.later_events),
                   asio::detached);
  }
}

// A closed connection gets nothing; the timer does not keep it open.
Task<void> FakeService::Impl::send_later(Impl* self, std::weak_ptr<Conn> weak,
                                         std::chrono::milliseconds d, std::vector<json> events) {
  asio::steady_timer t(self->io, d);
  co_await t.async_wait(asio::use_awaitable);
  // Locked only after the wait, so the connection can go away in the meantime.
  auto conn = weak.lock();
  if (!conn) co_return;
  for (const auto& e : events) self->send(conn, Out{Out::Kind::bytes, line_of(e)});
}

}  // namespace zv::fake
