// The pipe client against the scripted service on a real Unix socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "tests/common/peak_memory.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/wait.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace vorlix {
using namespace vorlix::pipe;
namespace {

using namespace std::chrono_literals;
using zv::Code;
using zv::async::block_on;
using zv::fake::Action;
using Outcome = RequestResult<ServiceReply>;
using zv::fake::FakeService;

// Every wait of these tests ends here at the latest; it only keeps a broken
// test from hanging and says nothing about speed.
constexpr auto kDeadline = 30s;

// The value of `task`, or nullopt (and a failure naming `what`) when it has
// not finished by the deadline.
template <class T>
std::optional<T> within(Task<T> task, const std::string& what) {
  auto r = block_on(zv::async::with_timeout(kDeadline, std::move(task)));
  if (!r) ADD_FAILURE() << "no " << what << " within " << kDeadline.count() << " s";
  return r;
}
bool within(Task<void> task, const std::string& what) {
  const bool done = block_on(zv::async::with_timeout(kDeadline, std::move(task)));
  if (!done) ADD_FAILURE() << "no " << what << " within " << kDeadline.count() << " s";
  return done;
}

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace();
    dir_ = tmp_->path().string();
    fake_ = std::make_unique<FakeService>(dir_ + "/service.sock");
    renew_client();
  }
  void TearDown() override {
    // No task outlives the runtime.
    within(client_.close(), "close");
    fake_.reset();
    tmp_.reset();
  }

  VpnIpcClient make_client(std::uint32_t uid = ::getuid()) {
    VpnIpcClient::Options o;
    o.pipe.path = dir_ + "/service.sock";
    o.pipe.expected_uid = uid;
    o.durations.reply_timeout = reply_timeout_;
    o.durations.heartbeat_interval = heartbeat_interval_;
    o.app_pid = 4242;
    o.max_line = max_line_;
    return VpnIpcClient(rt_.executor(), o);
  }
  // A fresh client_ (after a change of durations) whose pipe losses reach loss_.
  void renew_client() {
    client_ = make_client();
    auto [tx, rx] = zv::async::channel<PipeDrop>();
    block_on(client_.set_pipe_drop_sender(std::move(tx)));
    loss_ = std::move(rx);
  }

  // Returns once the service has accepted the connection, so that what the
  // test tells the service reaches this connection.
  void connect() {
    const bool open = block_on(client_.is_connected());
    ASSERT_TRUE(block_on(client_.connect_pipe()).ok());
    if (!open) {
      ASSERT_TRUE(fake_->wait_for_connections(++accepted_));
    }
  }
  Outcome request(const char* cmd, json params = json::object()) {
    return block_on(client_.send_request(cmd, std::move(params)));
  }
  // Starts a request on the runtime; its outcome arrives on the returned slot.
  zv::async::OneShotReceiver<Outcome> start(std::string cmd) {
    auto [tx, rx] = zv::async::oneshot<Outcome>();
    zv::async::spawn(
        rt_.executor(),
        [](VpnIpcClient c, std::string cmd, zv::async::OneShotSender<Outcome> tx) -> Task<void> {
          tx.send(co_await c.send_request(cmd, json::object()));
        }(client_, std::move(cmd), std::move(tx)));
    return std::move(rx);
  }
  static Outcome wait(zv::async::OneShotReceiver<Outcome>& rx) {
    auto got = within(rx.recv(), "reply");
    if (got && *got) return **got;
    return RequestError{"(the test saw no outcome)", Code::Other};
  }
  // The service's state as get_status reads it, or "failed: <text>".
  std::string status() {
    auto state = block_on(client_.get_status());
    return state ? *state : "failed: " + state.failure().message;
  }
  // The next pipe-loss signal of client_.
  bool lost() {
    auto got = within(loss_.recv(), "pipe-loss signal");
    return got && got->has_value();
  }

  std::size_t accepted_ = 0;
  std::chrono::milliseconds reply_timeout_ = 10s;
  std::chrono::milliseconds heartbeat_interval_ = 10s;
  std::size_t max_line_ = VpnIpcClient::Options{}.max_line;
  zv::async::Runtime rt_{{.workers = 2}};
  zv::log::Capture log_;
  std::optional<zv::test::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<FakeService> fake_;
  zv::async::Receiver<PipeDrop> loss_;  // the pipe-loss signals of client_
  VpnIpcClient client_{rt_.executor()};
};

TEST_F(PipeClient, RequestLinesAreByteExactAndIdsContinueAcrossAReconnect) {
  connect();
  EXPECT_TRUE(log_.contains("[vpn-ipc] Connected to service pipe"));
  EXPECT_EQ(status(), "disconnected");
  EXPECT_TRUE(block_on(client_.send_client_cert("C\n", "K", "")).ok());
  ASSERT_TRUE(block_on(client_.send_hello()).ok());
  EXPECT_TRUE(block_on(client_.release_lease()).ok());
  EXPECT_EQ(fake_->lines(),
            (std::vector<std::string>{
                "{\"cmd\":\"get-status\",\"id\":\"1\"}\n",
                "{\"ca\":\"\",\"cert\":\"C\\n\",\"cmd\":\"set-cert\",\"id\":\"2\",\"key\":\"K\"}\n",
                "{\"app_pid\":4242,\"app_version\":\"0.13.0\",\"cmd\":\"hello\",\"id\":\"3\"}\n",
                "{\"cmd\":\"release-lease\",\"id\":\"4\",\"lease_id\":\"lease-1\"}\n",
            }));

  fake_->close_connection();
  EXPECT_TRUE(lost());
  EXPECT_FALSE(block_on(client_.is_connected()));
  connect();
  EXPECT_EQ(request("get-status").value().id, "5");
  EXPECT_EQ(fake_->received().back().connection, 1u);

  // A second connect on an open pipe opens nothing.
  connect();
  EXPECT_EQ(fake_->connections(), 2u);
}

TEST_F(PipeClient, WithoutAConnectionRequestsFailWithoutUsingANumber) {
  const RequestError not_connected{"Not connected to VPN service", NotConnected};
  const Outcome r = request("get-stats");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), not_connected);
  EXPECT_EQ(block_on(client_.get_status()).failure(), not_connected);
  EXPECT_EQ(block_on(client_.fetch_stats()).failure(), not_connected);
  EXPECT_EQ(block_on(client_.send_hello()).failure(), not_connected);
  connect();
  EXPECT_EQ(request("get-status").value().id, "1");
}

TEST_F(PipeClient, OpenFailsAtOnceWithTheSystemText) {
  std::filesystem::remove(dir_ + "/service.sock");
  auto st = block_on(client_.connect_pipe());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Cannot connect to VPN service pipe: No such file or directory (os error 2)");
  EXPECT_EQ(st.code(), Code::Connect);
  EXPECT_FALSE(block_on(client_.is_connected()));
}

TEST_F(PipeClient, AServiceOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  const std::uint32_t expected = ::getuid() + 1;
  VpnIpcClient wary = make_client(expected);
  auto st = block_on(wary.connect_pipe());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Cannot connect to VPN service pipe: the service runs as uid " +
                            std::to_string(::getuid()) + ", expected uid " +
                            std::to_string(expected));
  EXPECT_FALSE(block_on(wary.is_connected()));
  EXPECT_EQ(st.code(), Code::Connect);
  EXPECT_EQ(block_on(wary.send_request("set-cert", json{{"key", "secret"}})).failure(),
            (RequestError{"Not connected to VPN service", NotConnected}));
  ASSERT_TRUE(fake_->wait_for_closed(1));
  EXPECT_EQ(fake_->bytes_of_connection(0), "");
}

TEST_F(PipeClient, RepliesOutOfOrderReachTheirCallers) {
  connect();
  fake_->push_action("get-stats", Action::hold({{"data", {1, 2, 3, 4, 5}}}));
  auto held = start("get-stats");
  ASSERT_TRUE(fake_->wait_for_lines(1));
  auto quick = request("get-status");
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->id, "2");
  EXPECT_EQ(quick->state, "disconnected");
  fake_->release_held();
  auto slow = wait(held);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->id, "1");
  EXPECT_EQ(slow->data, json::array({1, 2, 3, 4, 5}));
}

TEST_F(PipeClient, UnfitOrLateRepliesAreDroppedAndTheRequestTimesOut) {
  reply_timeout_ = 200ms;
  renew_client();
  connect();
  fake_->push_action("a", Action::raw({"{\"id\":{id},\"reply\":\"a\",\"ok\":true}\n"}));
  fake_->push_action("b", Action::raw({"{\"id\":\"{id}\",\"reply\":\"b\",\"ok\":\"true\"}\n"}));
  fake_->push_action("c", Action::ok().after(600ms));
  for (const char* cmd : {"a", "b", "c"}) {
    const Outcome r = request(cmd);
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_EQ(r.failure(), (RequestError{"Service reply timeout", Code::Timeout})) << cmd;
  }
  // The late reply to "c" finds nobody waiting; the connection stays usable.
  ASSERT_TRUE(fake_->wait_for_lines(3));
  std::this_thread::sleep_for(600ms);
  const Outcome next = request("get-status");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->id, "4");
  EXPECT_FALSE(log_.contains("Unknown message"));
}

TEST_F(PipeClient, ReceivedLinesAcrossReadsWithEventsDeliveredInOrder) {
  connect();
  // Before anybody consumes events.
  fake_->send_raw("\r\n   \n{\"event\":\"log\",\"text\":\"a\"}\r\n");
  fake_->send_raw("{\"event\":\"lo");
  fake_->send_raw("g\",\"text\":\"b\xC3");
  fake_->send_raw("\xA4\"}\n{\"event\":\"log\",\"text\":\"c\",\"bytesIn\":-1}\n");    // dropped
  fake_->send_raw("{\"id\":\"9\",\"reply\":\"x\",\"ok\":true,\"event\":\"log\"}\n");  // a reply
  fake_->send_raw("not json " + std::string(300, 'x') + "\n");
  fake_->send_raw("{\"neither\":true}\n");
  fake_->send_raw(std::string(128, '[') + std::string(128, ']') + "\n");
  fake_->send_raw("{\"event\":\"log\",\"text\":\"d\"}\n");

  auto rx = block_on(client_.take_event_receiver());
  ASSERT_TRUE(rx.has_value());
  std::vector<std::string> texts;
  while (texts.size() < 3) {
    auto e = within(rx->recv(), "event");
    ASSERT_TRUE(e && e->has_value());
    texts.push_back((*e)->text.value_or(""));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b\xC3\xA4", "d"}));
  const auto warnings = log_.messages(zv::log::Level::Warn);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[vpn-ipc] Invalid JSON from service: not json " + std::string(191, 'x'),
                          "[vpn-ipc] Unknown message from service: {\"neither\":true}",
                          "[vpn-ipc] Invalid JSON from service: " + std::string(128, '[') +
                              std::string(72, ']'),
                      }));
}

// A service that sends a line without end is broken: past the longest line
// the pipe is closed, as at its end, instead of holding ever more text.
TEST_F(PipeClient, ALineThatNeverEndsClosesThePipe) {
  max_line_ = 1024 * 1024;
  renew_client();
  connect();
  const long before = zv::test::peak_rss_kib();
  const std::string piece(64 * 1024, 'x');
  fake_->send_raw("{\"event\":\"log\",\"text\":\"");
  for (int i = 0; i < 20; ++i) fake_->send_raw(piece);  // 1.25 MiB, no line feed
  EXPECT_TRUE(lost());
  zv::test::print_peak_growth("1.25 MiB without a line feed, longest line 1 MiB", before);
  EXPECT_FALSE(block_on(client_.is_connected()));
  EXPECT_TRUE(
      log_.contains("[vpn-ipc] Line from service longer than 1048576 bytes — closing the pipe"));
  // The next open is a fresh pipe that works.
  connect();
  fake_->send_raw("{\"event\":\"log\",\"text\":\"after\"}\n");
  auto rx = block_on(client_.take_event_receiver());
  ASSERT_TRUE(rx.has_value());
  auto e = within(rx->recv(), "event");
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ((*e)->text, "after");
}

// Before the first connect no consumer takes events: a service that floods
// the queue meanwhile fills it only up to its bound, losing the oldest log
// lines and never a state change.
TEST_F(PipeClient, EventsWaitingForTheConsumerAreBounded) {
  connect();
  const std::size_t limit = VpnIpcClient::Options{}.max_queued_events;
  constexpr int kEvents = 100000;
  const long before = zv::test::peak_rss_kib();
  std::string batch;
  for (int i = 0; i < kEvents; ++i) {
    if (i % 20000 == 0) batch += "{\"event\":\"state\",\"state\":\"s" + std::to_string(i) + "\"}\n";
    batch += "{\"event\":\"log\",\"text\":\"" + std::to_string(i) + "\"}\n";
    if (batch.size() > 256 * 1024) fake_->send_raw(std::exchange(batch, {}));
  }
  batch += "{\"event\":\"state\",\"state\":\"last\"}\n";
  fake_->send_raw(std::move(batch));
  // Its reply comes after every event line: once it is here, all of them
  // have been queued.
  fake_->set_action("sync", Action::ok());
  ASSERT_TRUE(request("sync").ok());

  auto rx = block_on(client_.take_event_receiver());
  ASSERT_TRUE(rx.has_value());
  std::vector<std::string> states;
  std::vector<int> logs;
  while (states.empty() || states.back() != "last") {
    auto e = within(rx->recv(), "event");
    ASSERT_TRUE(e && e->has_value());
    if ((*e)->event == "state")
      states.push_back((*e)->state.value_or(""));
    else
      logs.push_back(std::stoi((*e)->text.value_or("-1")));
  }
  zv::test::print_peak_growth("100000 events before the consumer, bound 1024", before);
  std::printf("[memory] events kept: %zu of %d\n", states.size() + logs.size(), kEvents + 6);
  EXPECT_EQ(states,
            (std::vector<std::string>{"s0", "s20000", "s40000", "s60000", "s80000", "last"}));
  EXPECT_LE(states.size() + logs.size(), limit + states.size());
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), kEvents - 1);  // the newest are kept, in order
  EXPECT_TRUE(std::is_sorted(logs.begin(), logs.end()));
}

TEST_F(PipeClient, EventQueueIsRenewedOnlyAfterItsReceiverWasTaken) {
  connect();
  auto first = block_on(client_.take_event_receiver());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(block_on(client_.take_event_receiver()).has_value());
  block_on(client_.ensure_event_channel());
  fake_->send_event({{"event", "state"}, {"state", "connected"}});
  auto second = block_on(client_.take_event_receiver());
  ASSERT_TRUE(second.has_value());
  auto event = within(second->recv(), "event");
  ASSERT_TRUE(event && event->has_value());
  EXPECT_EQ((*event)->state, "connected");
  // The first queue lost its sender with the renewal: it is closed.
  auto none = within(first->recv(), "end of the first queue");
  EXPECT_TRUE(none && !none->has_value());
}

TEST_F(PipeClient, EndOfStreamAnswersEveryWaiterAndClearsTheLease) {
  auto& loss = loss_;
  connect();
  ASSERT_TRUE(block_on(client_.send_hello()).ok());
  EXPECT_TRUE(block_on(client_.heartbeat_alive()));
  fake_->set_action("get-stats", Action::never());
  auto a = start("get-stats");
  auto b = start("get-stats");
  ASSERT_TRUE(fake_->wait_for_lines(3));
  fake_->send_raw("{\"event\":\"log\",\"te");  // cut off by the end of stream
  fake_->close_connection();

  const RequestError closed{"Pipe closed", NotConnected};
  EXPECT_EQ(wait(a).failure(), closed);
  EXPECT_EQ(wait(b).failure(), closed);
  EXPECT_TRUE(lost());
  EXPECT_TRUE(log_.contains("[vpn-ipc] Pipe closed"));
  EXPECT_FALSE(block_on(client_.is_connected()));
  EXPECT_FALSE(block_on(client_.current_lease_id()).has_value());
  EXPECT_FALSE(block_on(client_.heartbeat_alive()));
  EXPECT_FALSE(loss.try_recv().has_value());  // one signal per closed pipe
  // Nothing left to release.
  EXPECT_TRUE(block_on(client_.release_lease()).ok());
  EXPECT_EQ(fake_->lines_of("release-lease").size(), 0u);
}

TEST_F(PipeClient, AClosedPipeAnswersTheWaitingRequestAsNotConnected) {
  connect();
  fake_->set_action("get-stats", Action::never());
  auto a = start("get-stats");
  ASSERT_TRUE(fake_->wait_for_lines(1));
  fake_->close_connection();
  const Outcome r = wait(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), (RequestError{"Pipe closed", NotConnected}));
}

TEST_F(PipeClient, WriteFailureThenReconnectSurvivesTheOldReadersEnd) {
  auto& loss = loss_;
  connect();
  fake_->shutdown_read();
  const Outcome failed = request("get-status");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure(),
            (RequestError{"Write error: Broken pipe (os error 32)", NotConnected}));
  EXPECT_EQ(request("get-status").failure().message, "Not connected to VPN service");

  // The old reader still runs; a new pipe opens beside it.
  connect();
  ASSERT_TRUE(fake_->wait_for_connections(2));
  auto hello = block_on(client_.send_hello());
  ASSERT_TRUE(hello.ok());
  // The failed write took number 1; the refused one took none.
  EXPECT_EQ(json::parse(fake_->lines_of("hello").at(0))["id"], "2");
  fake_->close_connection(0);
  ASSERT_TRUE(fake_->wait_for_closed(1));
  ASSERT_TRUE(zv::test::wait_until([&] { return log_.contains("[vpn-ipc] Pipe closed"); },
                                   "the old reader's end"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(request("get-status").ok());

  EXPECT_TRUE(block_on(client_.is_connected()));
  EXPECT_EQ(block_on(client_.current_lease_id()), hello->lease_id);
  EXPECT_TRUE(block_on(client_.heartbeat_alive()));
  EXPECT_FALSE(loss.try_recv().has_value());

  fake_->close_connection(1);
  EXPECT_TRUE(lost());
}

TEST_F(PipeClient, HeartbeatsFollowTheLeaseOnAGridUntilReleased) {
  heartbeat_interval_ = 200ms;
  renew_client();
  connect();
  EXPECT_FALSE(block_on(client_.heartbeat_alive()));
  // One clock (the process's monotonic clock) for the hello's bounds and the
  // service's receive stamps. The grid starts while the hello is answered;
  // heartbeat k is due one interval after the other. A late tick may arrive
  // late by the stated tolerance, but a skipped one is a whole interval late.
  constexpr auto kTolerance = 100ms;
  const auto before_hello = zv::fake::Clock::now();
  auto hello = block_on(client_.send_hello());
  const auto after_hello = zv::fake::Clock::now();
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, (HelloReply{"lease-1", false}));
  EXPECT_TRUE(log_.contains("[vpn-ipc] lease registered: lease-1 (stale_prev=false)"));
  EXPECT_TRUE(block_on(client_.heartbeat_alive()));
  // The grid the heartbeats fall on, which the connection's other periodic
  // work shares: it starts while the hello is answered.
  const auto grid = block_on(client_.heartbeat_grid());
  ASSERT_TRUE(grid.has_value());
  EXPECT_GE(*grid, before_hello);
  EXPECT_LE(*grid, after_hello);

  ASSERT_TRUE(fake_->wait_for_lines(4));  // hello and three heartbeats
  auto beats = fake_->heartbeat_times();
  ASSERT_GE(beats.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_GE(beats[k], *grid + (k + 1) * heartbeat_interval_) << "heartbeat " << k;
    EXPECT_LT(beats[k], after_hello + (k + 1) * heartbeat_interval_ + kTolerance)
        << "heartbeat " << k;
  }

  // A second hello replaces the lease; only the new id is sent from then on.
  ASSERT_TRUE(block_on(client_.send_hello()).ok());
  const std::size_t after_second = fake_->lines().size();
  ASSERT_TRUE(fake_->wait_for_lines(after_second + 2));

  ASSERT_TRUE(block_on(client_.release_lease()).ok());
  EXPECT_TRUE(log_.contains("[vpn-ipc] lease released: lease-2"));
  EXPECT_FALSE(block_on(client_.heartbeat_alive()));
  EXPECT_FALSE(block_on(client_.heartbeat_grid()).has_value());
  std::this_thread::sleep_for(3 * heartbeat_interval_);  // room for a stray heartbeat

  const auto lines = fake_->lines();
  std::size_t release_at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"cmd\":\"release-lease\"") != std::string::npos) release_at = i;
  }
  EXPECT_TRUE(lines[release_at].ends_with("\"lease_id\":\"lease-2\"}\n")) << lines[release_at];
  EXPECT_EQ(release_at, lines.size() - 1) << "no heartbeat after the release";
  for (std::size_t i = after_second; i < release_at; ++i) {
    EXPECT_NE(lines[i].find("\"lease_id\":\"lease-2\""), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(block_on(client_.release_lease()).ok());  // no lease: nothing sent
  EXPECT_EQ(fake_->lines().size(), lines.size());
}

TEST_F(PipeClient, AnUnansweredHeartbeatTimesOutAndIsLogged) {
  // The first heartbeat goes out at 400 ms and waits 1000 ms for its reply;
  // the ticks at 800 and 1200 ms fall due meanwhile, so the next heartbeat
  // follows the time-out at once instead of at the 1600 ms tick.
  heartbeat_interval_ = 400ms;
  reply_timeout_ = 1000ms;
  renew_client();
  connect();
  fake_->set_action("heartbeat", Action::never());
  ASSERT_TRUE(block_on(client_.send_hello()).ok());
  ASSERT_TRUE(fake_->wait_for_lines(3));
  ASSERT_TRUE(zv::test::wait_until(
      [&] { return log_.contains("[vpn-ipc] heartbeat failed: Some(\"Service reply timeout\")"); },
      "the logged time-out"));
  // Both stamps are the service's, on one clock. The time-out runs from the
  // moment the line was written, a little before the service stamps it;
  // the tolerance covers that delivery and a late timer on a busy machine.
  constexpr auto kTolerance = 150ms;
  auto beats = fake_->heartbeat_times();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_GE(beats[1] - beats[0], reply_timeout_ - kTolerance);
  EXPECT_LT(beats[1] - beats[0], reply_timeout_ + kTolerance) << "the missed ticks were skipped";
  EXPECT_TRUE(
      block_on(client_.current_lease_id()).has_value());  // a failed heartbeat keeps the lease
}

TEST_F(PipeClient, HelloFailuresLeaveTheLeaseAlone) {
  connect();
  struct Case {
    Action action;
    std::string error;
    Code code;
  };
  std::vector<Case> cases = {
      {Action::ok({{"ok", false}}), "hello failed", Refused},
      {Action::refuse("older service"), "older service", Refused},
      {Action::ok(), "hello reply missing data", Code::Protocol},
      {Action::ok({{"data", nullptr}}), "hello reply missing data", Code::Protocol},
      {Action::ok({{"data", {{"lease_id", "x"}}}}),
       "hello parse: missing field `stale_lease_found`", Code::Protocol},
      {Action::ok({{"data", {"x"}}}),
       "hello parse: invalid length 1, expected struct HelloReply with 2 elements", Code::Protocol},
  };
  for (auto& c : cases) {
    fake_->push_action("hello", c.action);
    auto r = block_on(client_.send_hello());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), (RequestError{c.error, c.code})) << c.error;
    EXPECT_FALSE(block_on(client_.current_lease_id()).has_value());
    EXPECT_FALSE(block_on(client_.heartbeat_alive()));
  }
  fake_->set_stale_lease(true);
  EXPECT_EQ(block_on(client_.send_hello()).value(), (HelloReply{"lease-1", true}));
}

TEST_F(PipeClient, ServiceCommandsReadTheirReplies) {
  connect();
  fake_->push_action("get-stats", Action::ok({{"data",
                                               {{"bytesIn", 1},
                                                {"bytesOut", 2},
                                                {"packetsIn", 3},
                                                {"packetsOut", 0},
                                                {"lastPacketReceived", 5}}}}));
  EXPECT_EQ(block_on(client_.fetch_stats()).value(), (VpnStats{1, 2, 3, 0, 5}));
  fake_->push_action("get-stats", Action::ok({{"data", {1, 2, 3}}}));
  EXPECT_EQ(block_on(client_.fetch_stats()).code(), Code::Protocol);
  fake_->push_action("get-connection-info", Action::ok());
  EXPECT_EQ(block_on(client_.get_connection_info()).failure(),
            (RequestError{"get-connection-info reply missing data", Code::Protocol}));
  fake_->push_action(
      "get-connection-info",
      Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", "10.8.0.1"}}}));
  EXPECT_EQ(block_on(client_.get_connection_info()).value(),
            (VpnConnInfo{true, "vpn.example", "192.0.2.1", "10.8.0.2", "10.8.0.1"}));
  fake_->push_action("get-status", Action::ok({{"state", ""}}));
  EXPECT_EQ(status(), "");
  fake_->push_action("cleanup-stale", Action::ok({{"ok", false}}));
  EXPECT_EQ(block_on(client_.cleanup_stale()).failure(),
            (RequestError{"cleanup_stale failed", Refused}));
  EXPECT_TRUE(block_on(client_.cleanup_stale()).ok());

  auto connected = block_on(client_.request_connect("profile"));
  EXPECT_TRUE(connected.ok());
  auto rx = block_on(client_.take_event_receiver());
  ASSERT_TRUE(rx.has_value());
  auto next_event = [&]() -> ServiceEvent {
    auto e = within(rx->recv(), "event");
    return e && *e ? **e : ServiceEvent{};
  };
  EXPECT_EQ(next_event().state, "connecting");
  auto up = next_event();
  EXPECT_EQ(up.state, "connected");
  EXPECT_EQ(up.vpnIp, "10.8.0.2");
  EXPECT_EQ(next_event().state, "tunnel-ready");
  EXPECT_EQ(status(), "connected");
  EXPECT_TRUE(block_on(client_.request_disconnect()).ok());
  EXPECT_EQ(next_event().state, "disconnected");
  fake_->push_action("apply-update", Action::refuse("bad signature"));
  EXPECT_EQ(block_on(client_.apply_update("/tmp/setup", "0.14.0")).failure(),
            (RequestError{"bad signature", Refused}));
  EXPECT_TRUE(block_on(client_.enable_split_dns()).ok());
  EXPECT_EQ(fake_->lines_of("apply-update").back(),
            "{\"cmd\":\"apply-update\",\"id\":\"11\",\"installer_path\":\"/tmp/"
            "setup\",\"version\":\"0.14.0\"}\n");
}

// A reply that says no is a Refused error with the service's text, or with
// none (the caller words it); get_status reads the state of any reply that
// has one.
TEST_F(PipeClient, RefusalsKeepTheServicesTextOrItsAbsence) {
  connect();
  fake_->push_action("get-stats", Action::refuse("no tunnel"));
  EXPECT_EQ(block_on(client_.fetch_stats()).failure(), (RequestError{"no tunnel", Refused}));

  fake_->push_action("enable-split-dns", Action::ok({{"ok", false}}));
  auto silent = block_on(client_.enable_split_dns());
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.code(), Refused);
  EXPECT_EQ(silent.failure().text(), std::nullopt);
  EXPECT_EQ(silent.failure().text_or("unknown"), "unknown");
  fake_->push_action("enable-split-dns", Action::ok({{"ok", false}, {"error", ""}}));
  EXPECT_EQ(block_on(client_.enable_split_dns()).failure().text(), "");

  struct StatusCase {
    json reply;
    std::string read;
  };
  const std::vector<StatusCase> statuses = {
      {json::object(), "disconnected"},
      {{{"ok", false}, {"state", "connected"}}, "connected"},
      {{{"ok", false}, {"error", "busy"}}, "failed: busy"},
  };
  for (const auto& c : statuses) {
    fake_->push_action("get-status", Action::ok(c.reply));
    EXPECT_EQ(status(), c.read) << c.reply.dump();
  }
}

// The end of the run while the service keeps the pipe open: close ends it,
// so the service sees the end, and the client's cells are freed with its
// last handle (its event queue closes), where before a waiting reader and
// writer kept them, and the socket, alive in a cycle.
TEST_F(PipeClient, CloseEndsThePipeAndFreesTheClient) {
  heartbeat_interval_ = 50ms;
  renew_client();
  connect();
  ASSERT_TRUE(block_on(client_.send_hello()).ok());
  fake_->set_action("get-stats", Action::never());
  auto waiting = start("get-stats");
  ASSERT_TRUE(fake_->wait_for_lines(2));
  auto events = block_on(client_.take_event_receiver());
  ASSERT_TRUE(events.has_value());

  ASSERT_TRUE(within(client_.close(), "close"));
  EXPECT_EQ(wait(waiting).failure().message, "Pipe closed");
  EXPECT_TRUE(fake_->wait_for_closed(1)) << "the service saw no end of the pipe";
  EXPECT_FALSE(block_on(client_.is_connected()));
  EXPECT_FALSE(block_on(client_.heartbeat_alive()));
  EXPECT_FALSE(block_on(client_.current_lease_id()).has_value());
  EXPECT_EQ(request("get-status").failure().message, "Not connected to VPN service");
  EXPECT_FALSE(loss_.try_recv().has_value()) << "a close is no loss of the service";
  const std::size_t sent = fake_->lines().size();
  std::this_thread::sleep_for(3 * heartbeat_interval_);
  EXPECT_EQ(fake_->lines().size(), sent) << "no heartbeat after the close";

  // A closed client opens anew.
  connect();
  EXPECT_TRUE(request("get-status").ok());
  ASSERT_TRUE(within(client_.close(), "second close"));

  client_ = make_client();  // the last handle on the closed client's cells
  auto end = within(events->recv(), "end of the event queue");
  EXPECT_TRUE(end && !end->has_value()) << "the closed client's cells are still alive";
}

// Eight callers on the runtime share the pipe for 10,000 requests; some
// lines are larger than the socket takes at once, so they wait in the queue
// while the other callers write behind them.
TEST_F(PipeClient, TenThousandRequestsFromEightCallersEachGetTheirOwnReply) {
  constexpr int kCallers = 8;
  constexpr int kEach = 1250;
  connect();
  fake_->set_action("echo", Action::echo_request());
  const std::string big(1 << 20, 'b');

  struct Seen {
    std::vector<int> seqs;
    int wrong = 0;
  };
  std::vector<Seen> seen(kCallers);
  auto [done_tx, done_rx] = zv::async::channel<int>();
  auto caller = [](VpnIpcClient c, int k, const std::string& big, Seen& seen,
                   zv::async::Sender<int> done) -> Task<void> {
    for (int i = 0; i < kEach; ++i) {
      json params = {{"caller", k}, {"seq", i}};
      if (k == 0 && i % 250 == 0) params["blob"] = big;
      Outcome r = co_await c.send_request("echo", std::move(params));
      const bool own =
          r && r->data && r->data->value("caller", -1) == k && r->data->value("id", "") == r->id;
      if (!own) {
        ++seen.wrong;
        continue;
      }
      seen.seqs.push_back(r->data->value("seq", -1));
    }
    done.send(k);
  };
  for (int k = 0; k < kCallers; ++k)
    zv::async::spawn(rt_.executor(), caller(client_, k, big, seen[k], done_tx));
  done_tx = zv::async::Sender<int>();
  for (int k = 0; k < kCallers; ++k) {
    auto finished = within(done_rx.recv(), "the end of every caller");
    ASSERT_TRUE(finished && finished->has_value());
  }

  std::vector<int> in_order(kEach);
  for (int i = 0; i < kEach; ++i) in_order[i] = i;
  for (int k = 0; k < kCallers; ++k) {
    EXPECT_EQ(seen[k].wrong, 0) << "caller " << k;
    EXPECT_EQ(seen[k].seqs, in_order) << "caller " << k;
  }
  // None lost or repeated on the way: every number once, each caller's lines
  // in its own order, the large ones whole.
  std::vector<std::string> ids;
  std::vector<int> last(kCallers, -1);
  for (const auto& line : fake_->lines()) {
    json request = json::parse(line);
    ids.push_back(request["id"]);
    const int k = request["caller"];
    EXPECT_EQ(request["seq"].get<int>(), last[k] + 1) << "caller " << k;
    last[k] = request["seq"];
    if (request.contains("blob")) {
      EXPECT_EQ(request["blob"].get<std::string>().size(), big.size());
    }
  }
  EXPECT_EQ(ids.size(), std::size_t{kCallers * kEach});
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace vorlix
