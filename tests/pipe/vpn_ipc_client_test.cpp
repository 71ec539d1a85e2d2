// The pipe client against the scripted service on a real Unix socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "src/pipe/vpn_ipc.hpp"
#include "tools/fake-service/fake_service.hpp"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using zv::async::block_on;
using zv::fake::Action;
using zv::fake::FakeService;

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fake_ = std::make_unique<FakeService>(dir_ + "/service.sock");
    renew_client();
  }
  void TearDown() override {
    // Let an open pipe end cleanly, so that no task outlives the runtime.
    if (block_on(client_.is_connected())) {
      fake_.reset();
      block_on(loss_.recv());
    }
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }

  VpnIpcClient make_client(std::uint32_t uid = ::getuid()) {
    VpnIpcClient::Options o;
    o.pipe.path = dir_ + "/service.sock";
    o.pipe.expected_uid = uid;
    o.durations.reply_timeout = reply_timeout_;
    o.durations.heartbeat_interval = heartbeat_interval_;
    o.app_pid = 4242;
    return VpnIpcClient(o);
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
  ServiceReply request(const char* cmd, json params = json::object()) {
    return block_on(client_.send_request(cmd, std::move(params)));
  }
  // Starts a request on the runtime; its reply arrives on the returned slot.
  zv::async::OneShotReceiver<ServiceReply> start(std::string cmd) {
    auto [tx, rx] = zv::async::oneshot<ServiceReply>();
    zv::async::spawn([](VpnIpcClient c, std::string cmd,
                        zv::async::OneShotSender<ServiceReply> tx) -> Task<void> {
      tx.send(co_await c.send_request(cmd, json::object()));
    }(client_, std::move(cmd), std::move(tx)));
    return std::move(rx);
  }
  static ServiceReply wait(zv::async::OneShotReceiver<ServiceReply>& rx) {
    return block_on(rx.recv()).value_or(ServiceReply{});
  }

  std::size_t accepted_ = 0;
  std::chrono::milliseconds reply_timeout_ = 10s;
  std::chrono::milliseconds heartbeat_interval_ = 10s;
  zv::async::Runtime rt_{{.workers = 2}};
  zv::log::Capture log_;
  std::string dir_;
  std::unique_ptr<FakeService> fake_;
  zv::async::Receiver<PipeDrop> loss_;  // the pipe-loss signals of client_
  VpnIpcClient client_;
};

TEST_F(PipeClient, RequestLinesAreByteExactAndIdsContinueAcrossAReconnect) {
  auto& loss = loss_;
  connect();
  EXPECT_TRUE(log_.contains("[vpn-ipc] Connected to service pipe"));
  EXPECT_EQ(block_on(client_.get_status()), "disconnected");
  EXPECT_TRUE(block_on(client_.send_client_cert("C\n", "K", "")).ok);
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
  EXPECT_TRUE(block_on(loss.recv()).has_value());
  EXPECT_FALSE(block_on(client_.is_connected()));
  connect();
  EXPECT_EQ(request("get-status").id, "5");
  EXPECT_EQ(fake_->received().back().connection, 1u);

  // A second connect on an open pipe opens nothing.
  connect();
  EXPECT_EQ(fake_->connections(), 2u);
}

TEST_F(PipeClient, WithoutAConnectionRequestsFailWithoutUsingANumber) {
  const ServiceReply r = request("get-stats");
  EXPECT_EQ(r, (ServiceReply{"0", "get-stats", false, "Not connected to VPN service", {}, {}, {}}));
  EXPECT_EQ(block_on(client_.get_status()), "disconnected");
  EXPECT_FALSE(block_on(client_.fetch_stats()).has_value());
  connect();
  EXPECT_EQ(request("get-status").id, "1");
}

TEST_F(PipeClient, OpenFailsAtOnceWithTheSystemText) {
  std::filesystem::remove(dir_ + "/service.sock");
  auto st = block_on(client_.connect_pipe());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Cannot connect to VPN service pipe: No such file or directory (os error 2)");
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
  EXPECT_EQ(block_on(wary.send_request("set-cert", json{{"key", "secret"}})).error,
            "Not connected to VPN service");
  ASSERT_TRUE(fake_->wait_for_closed(1));
  EXPECT_EQ(fake_->bytes_of_connection(0), "");
}

TEST_F(PipeClient, RepliesOutOfOrderReachTheirCallers) {
  connect();
  fake_->push_action("get-stats", Action::hold({{"data", {1, 2, 3, 4, 5}}}));
  auto held = start("get-stats");
  ASSERT_TRUE(fake_->wait_for_lines(1));
  auto quick = request("get-status");
  EXPECT_EQ(quick.id, "2");
  EXPECT_EQ(quick.state, "disconnected");
  fake_->release_held();
  auto slow = wait(held);
  EXPECT_EQ(slow.id, "1");
  EXPECT_EQ(slow.data, json::array({1, 2, 3, 4, 5}));
}

TEST_F(PipeClient, UnfitOrLateRepliesAreDroppedAndTheRequestTimesOut) {
  reply_timeout_ = 200ms;
  renew_client();
  connect();
  fake_->push_action("a", Action::raw({"{\"id\":{id},\"reply\":\"a\",\"ok\":true}\n"}));
  fake_->push_action("b", Action::raw({"{\"id\":\"{id}\",\"reply\":\"b\",\"ok\":\"true\"}\n"}));
  fake_->push_action("c", Action::ok().after(600ms));
  for (const char* cmd : {"a", "b", "c"}) {
    const ServiceReply r = request(cmd);
    EXPECT_EQ(r.error, "Service reply timeout") << cmd;
    EXPECT_EQ(r.reply, cmd);
    EXPECT_FALSE(r.ok);
  }
  // The late reply to "c" finds nobody waiting; the connection stays usable.
  ASSERT_TRUE(fake_->wait_for_lines(3));
  std::this_thread::sleep_for(600ms);
  const ServiceReply next = request("get-status");
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(next.id, "4");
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
    auto e = block_on(rx->recv());
    ASSERT_TRUE(e.has_value());
    texts.push_back(e->text.value_or(""));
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

TEST_F(PipeClient, EventQueueIsRenewedOnlyAfterItsReceiverWasTaken) {
  connect();
  auto first = block_on(client_.take_event_receiver());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(block_on(client_.take_event_receiver()).has_value());
  block_on(client_.ensure_event_channel());
  fake_->send_event({{"event", "state"}, {"state", "connected"}});
  auto second = block_on(client_.take_event_receiver());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(block_on(second->recv())->state, "connected");
  // The first queue lost its sender with the renewal: it is closed.
  EXPECT_FALSE(block_on(first->recv()).has_value());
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

  std::vector<std::string> ids = {wait(a).id, wait(b).id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(block_on(loss.recv()).has_value());
  EXPECT_TRUE(log_.contains("[vpn-ipc] Pipe closed"));
  EXPECT_FALSE(block_on(client_.is_connected()));
  EXPECT_FALSE(block_on(client_.current_lease_id()).has_value());
  EXPECT_FALSE(block_on(client_.heartbeat_alive()));
  EXPECT_FALSE(loss.try_recv().has_value());  // one signal per closed pipe
  // Nothing left to release.
  EXPECT_TRUE(block_on(client_.release_lease()).ok());
  EXPECT_EQ(fake_->lines_of("release-lease").size(), 0u);
}

TEST_F(PipeClient, ClosedPipeReplyCarriesTheRequestsOwnId) {
  connect();
  fake_->set_action("get-stats", Action::never());
  auto a = start("get-stats");
  ASSERT_TRUE(fake_->wait_for_lines(1));
  fake_->close_connection();
  EXPECT_EQ(wait(a), (ServiceReply{"1", "", false, "Pipe closed", {}, {}, {}}));
}

TEST_F(PipeClient, WriteFailureThenReconnectSurvivesTheOldReadersEnd) {
  auto& loss = loss_;
  connect();
  fake_->shutdown_read();
  const ServiceReply failed = request("get-status");
  EXPECT_EQ(failed.error, "Write error: Broken pipe (os error 32)");
  EXPECT_EQ(failed.id, "1");
  EXPECT_EQ(request("get-status").error, "Not connected to VPN service");

  // The old reader still runs; a new pipe opens beside it.
  connect();
  ASSERT_TRUE(fake_->wait_for_connections(2));
  auto hello = block_on(client_.send_hello());
  ASSERT_TRUE(hello.ok());
  fake_->close_connection(0);
  ASSERT_TRUE(fake_->wait_for_closed(1));
  while (!log_.contains("[vpn-ipc] Pipe closed")) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(request("get-status").ok);

  EXPECT_TRUE(block_on(client_.is_connected()));
  EXPECT_EQ(block_on(client_.current_lease_id()), hello->lease_id);
  EXPECT_TRUE(block_on(client_.heartbeat_alive()));
  EXPECT_FALSE(loss.try_recv().has_value());

  fake_->close_connection(1);
  EXPECT_TRUE(block_on(loss.recv()).has_value());
}

TEST_F(PipeClient, HeartbeatsFollowTheLeaseOnAGridUntilReleased) {
  heartbeat_interval_ = 100ms;
  renew_client();
  connect();
  EXPECT_FALSE(block_on(client_.heartbeat_alive()));
  const auto before_hello = zv::fake::Clock::now();
  auto hello = block_on(client_.send_hello());
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, (HelloReply{"lease-1", false}));
  EXPECT_TRUE(log_.contains("[vpn-ipc] lease registered: lease-1 (stale_prev=false)"));
  EXPECT_TRUE(block_on(client_.heartbeat_alive()));

  ASSERT_TRUE(fake_->wait_for_lines(4));  // hello and three heartbeats
  auto beats = fake_->heartbeat_times();
  ASSERT_GE(beats.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_GE(beats[k], before_hello + (k + 1) * heartbeat_interval_);

  // A second hello replaces the lease; only the new id is sent from then on.
  ASSERT_TRUE(block_on(client_.send_hello()).ok());
  const std::size_t after_second = fake_->lines().size();
  ASSERT_TRUE(fake_->wait_for_lines(after_second + 2));

  ASSERT_TRUE(block_on(client_.release_lease()).ok());
  EXPECT_TRUE(log_.contains("[vpn-ipc] lease released: lease-2"));
  EXPECT_FALSE(block_on(client_.heartbeat_alive()));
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
  heartbeat_interval_ = 50ms;
  reply_timeout_ = 150ms;
  renew_client();
  connect();
  fake_->set_action("heartbeat", Action::never());
  ASSERT_TRUE(block_on(client_.send_hello()).ok());
  ASSERT_TRUE(fake_->wait_for_lines(3));
  while (!log_.contains("[vpn-ipc] heartbeat failed: Some(\"Service reply timeout\")")) {
    std::this_thread::sleep_for(1ms);
  }
  auto beats = fake_->heartbeat_times();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_GE(beats[1] - beats[0], reply_timeout_);  // each waits for its reply first
  EXPECT_TRUE(
      block_on(client_.current_lease_id()).has_value());  // a failed heartbeat keeps the lease
}

TEST_F(PipeClient, HelloFailuresLeaveTheLeaseAlone) {
  connect();
  struct Case {
    Action action;
    std::string error;
  };
  std::vector<Case> cases = {
      {Action::ok({{"ok", false}}), "hello failed"},
      {Action::refuse("older service"), "older service"},
      {Action::ok(), "hello reply missing data"},
      {Action::ok({{"data", nullptr}}), "hello reply missing data"},
      {Action::ok({{"data", {{"lease_id", "x"}}}}),
       "hello parse: missing field `stale_lease_found`"},
      {Action::ok({{"data", {"x"}}}),
       "hello parse: invalid length 1, expected struct HelloReply with 2 elements"},
  };
  for (auto& c : cases) {
    fake_->push_action("hello", c.action);
    auto r = block_on(client_.send_hello());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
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
  EXPECT_EQ(block_on(client_.fetch_stats()), (VpnStats{1, 2, 3, 0, 5}));
  fake_->push_action("get-stats", Action::ok({{"data", {1, 2, 3}}}));
  EXPECT_FALSE(block_on(client_.fetch_stats()).has_value());
  fake_->push_action("get-connection-info", Action::ok());
  EXPECT_FALSE(block_on(client_.get_connection_info()).has_value());
  fake_->push_action(
      "get-connection-info",
      Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", "10.8.0.1"}}}));
  EXPECT_EQ(block_on(client_.get_connection_info()),
            (VpnConnInfo{true, "vpn.example", "192.0.2.1", "10.8.0.2", "10.8.0.1"}));
  fake_->push_action("get-status", Action::ok({{"state", ""}}));
  EXPECT_EQ(block_on(client_.get_status()), "");
  fake_->push_action("cleanup-stale", Action::ok({{"ok", false}}));
  EXPECT_EQ(block_on(client_.cleanup_stale()).error(), "cleanup_stale failed");
  EXPECT_TRUE(block_on(client_.cleanup_stale()).ok());

  auto connected = block_on(client_.request_connect("profile"));
  EXPECT_TRUE(connected.ok);
  auto rx = block_on(client_.take_event_receiver());
  EXPECT_EQ(block_on(rx->recv())->state, "connecting");
  auto up = block_on(rx->recv());
  EXPECT_EQ(up->state, "connected");
  EXPECT_EQ(up->vpnIp, "10.8.0.2");
  EXPECT_EQ(block_on(rx->recv())->state, "tunnel-ready");
  EXPECT_EQ(block_on(client_.get_status()), "connected");
  EXPECT_TRUE(block_on(client_.request_disconnect()).ok);
  EXPECT_EQ(block_on(rx->recv())->state, "disconnected");
  fake_->push_action("apply-update", Action::refuse("bad signature"));
  EXPECT_EQ(block_on(client_.apply_update("/tmp/setup", "0.14.0")).error, "bad signature");
  EXPECT_TRUE(block_on(client_.enable_split_dns()).ok);
  EXPECT_EQ(fake_->lines_of("apply-update").back(),
            "{\"cmd\":\"apply-update\",\"id\":\"11\",\"installer_path\":\"/tmp/"
            "setup\",\"version\":\"0.14.0\"}\n");
}

}  // namespace
}  // namespace vorlix
