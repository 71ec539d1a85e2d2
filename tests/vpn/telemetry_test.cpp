// Network telemetry: the publication rule, the sampling task, the tunnel-up
// follow-up, the ICMP probe and the public address.
#include "src/vpn/telemetry.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/icmp.hpp"
#include "tests/common/tls_server.hpp"
#include "tests/vpn/vpn_fixture.hpp"

namespace vorlix::testing {
using namespace vorlix::state;
using namespace vorlix::pipe;
using namespace vorlix::vpn;
namespace {

using nlohmann::json;

class Telemetry : public VpnTest {
 public:
  // Payloads of the telemetry event since the last rebase(), as raw text.
  std::vector<std::string> published() { return since("network:telemetry"); }
  // The caller's last is both input and output: it is what the sample is compared with, and it
  // takes the sample's value only when that is published.
  void publish(NetworkTelemetry& last, NetworkTelemetry sample) {
    update_telemetry(app(), last, std::move(sample));
  }
  void set_wan_ip(std::string address) {
    // The values are passed as parameters and not captured. A coroutine's frame owns copies of its
    // parameters, whereas captures live in the lambda object, which may be gone when the coroutine
    // resumes.
    block_on([](std::shared_ptr<SharedWanIp> wan, std::string a) -> Task<void> {
      auto locked = co_await wan->lock();
      locked->address = std::move(a);
    }(core().wan_ip, std::move(address)));
  }
  std::string wan_ip() {
    return block_on([](std::shared_ptr<SharedWanIp> wan) -> Task<std::string> {
      auto locked = co_await wan->lock();
      co_return locked->address;
    }(core().wan_ip));
  }
};

TEST_F(Telemetry, ASampleIsPublishedWhenItCarriesNewsOrAMinuteHasPassed) {
  using T = NetworkTelemetry;
  const std::string a = "198.51.100.4";
  struct Case {
    const char* name;
    T last;
    T sample;
    bool published;
  };
  // The latency counts as news from a difference of 50 ms in either direction: 40 to 89 is 49 and
  // stays quiet, 40 to 90 is 50 and is sent. Without news a sample goes out once 60 s have passed,
  // so 1059 after 1000 is too early and 1060 is not. A sample with neither address nor latency is
  // not repeated however long it has been, and a clock set back gives a negative age, which is no
  // minute passed.
  const std::vector<Case> cases = {
      {"first with an address", T{}, T{a, std::nullopt, 1000}, true},
      {"40 to 89 ms", T{a, 40, 1000}, T{a, 89, 1010}, false},
      {"40 to 90 ms", T{a, 40, 1000}, T{a, 90, 1010}, true},
      {"90 to 40 ms", T{a, 90, 1000}, T{a, 40, 1010}, true},
      {"latency gone", T{a, 40, 1000}, T{a, std::nullopt, 1010}, true},
      {"latency came", T{a, std::nullopt, 1000}, T{a, 40, 1010}, true},
      {"other address", T{a, 40, 1000}, T{"198.51.100.5", 40, 1010}, true},
      {"address gone", T{a, 40, 1000}, T{std::nullopt, 40, 1010}, true},
      {"unchanged after 59 s", T{a, 40, 1000}, T{a, 41, 1059}, false},
      {"unchanged after 60 s", T{a, 40, 1000}, T{a, 41, 1060}, true},
      {"empty after empty, long after", T{std::nullopt, std::nullopt, 1000},
       T{std::nullopt, std::nullopt, 99000}, false},
      {"empty after an address", T{a, std::nullopt, 1000}, T{std::nullopt, std::nullopt, 1010},
       true},
      {"clock set back, unchanged", T{a, 40, 5000}, T{a, 40, 100}, false},
      {"clock set back, changed", T{a, 40, 5000}, T{a, 140, 100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rebase();
    T last = c.last;
    publish(last, c.sample);
    if (c.published) {
      EXPECT_EQ(last, c.sample);
      EXPECT_EQ(published(), (std::vector<std::string>{dump(to_json(c.sample))}));
    } else {
      // A sample held back leaves last alone, so changes add up against what the page was last
      // told. Within one minute, 40 then 70 then 95 ms is quiet at 70, which is 30 off, and sent
      // at 95, which is 55 off.
      EXPECT_EQ(last, c.last);
      EXPECT_TRUE(published().empty());
    }
  }
  rebase();
  T last;
  // A latency alone is news too. The exact text also fixes the key order and that a missing
  // address is sent as null.
  publish(last, T{std::nullopt, 5, 7});
  EXPECT_EQ(published(),
            (std::vector<std::string>{R"({"wanIp":null,"latencyMs":5,"updatedAt":7})"}));
}

TEST_F(Telemetry, TheTaskSamplesWhileConnectedAndEndsOnItsStop) {
  open_pipe();
  // Shared and atomic because the probe runs on the runtime while the test reads the count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  with_vpn([calls](VpnManager& vpn) {
    move_vpn(vpn, VpnState::Connecting, {});
    vpn.durations.telemetry_tick = 20ms;
    vpn.probe = [calls](const std::string& to) {
      ++*calls;
      // Succeeds just for the gateway address in the fake's connection info, so the latency of 9
      // checked below also proves what was probed.
      return PingResult{to == "127.0.0.1", 9};
    };
    return 0;
  });
  // The task must end both when a stop is sent and when the sender is merely destroyed.
  for (bool send_stop : {true, false}) {
    SCOPED_TRACE(send_stop ? "stop sent" : "stop dropped");
    rebase();
    auto [tx, rx] = zv::async::oneshot<std::monostate>();
    zv::log::Capture log;
    auto& c = core();
    // Taken anew in each round, as the second one starts with the requests of the first already
    // recorded.
    const std::size_t asked = fake_->lines_of("get-connection-info").size();
    zv::async::spawn(c.runtime.executor(),
                     telemetry_task(app(), c.vpn, ipc_, c.wan_ip, c.telemetry, std::move(rx)));
    // Not connected: a few ticks pass without asking the service.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake_->lines_of("get-connection-info").size(), asked);
    EXPECT_EQ(calls->load(), 0);

    set_wan_ip("203.0.113.7");
    with_vpn([](VpnManager& vpn) {
      move_vpn(vpn, VpnState::Connected, {});
      return 0;
    });
    ASSERT_TRUE(eventually([&] { return !published().empty(); }));
    EXPECT_EQ(json::parse(published()[0])["latencyMs"], 9);
    EXPECT_EQ(json::parse(published()[0])["wanIp"], "203.0.113.7");

    if (send_stop) {
      tx.send(std::monostate{});
    } else {
      // The sender moves into a local that dies at the end of this block, which closes the channel
      // without a value. Left in tx it would stay open and the task would run on.
      auto dropped = std::move(tx);
    }
    // The old task has to be gone before the shared values are reset below; still running, it
    // could write a sample or count a probe into the next round.
    EXPECT_TRUE(eventually([&] { return log.contains("[network] telemetry task ended"); }));
    with_vpn([](VpnManager& vpn) {
      move_vpn(vpn, VpnState::Connecting, {});
      return 0;
    });
    // Clears the sample last published. The second round brings the same address and latency
    // within the minute, so against the old value nothing would be published and the wait above
    // would run out.
    block_on([](std::shared_ptr<SharedTelemetry> t) -> Task<void> {
      auto locked = co_await t->lock();
      *locked = NetworkTelemetry{};
    }(core().telemetry));
    calls->store(0);
    fake_->set_action(
        "get-connection-info",
        Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", "127.0.0.1"}}}));
  }
}

// With a lease held the samples after the first fall on the heartbeat's grid,
// so the runtime wakes once for both. The task starts half a period after
// the grid's origin: on a grid of its own its second sample would come a
// whole period after its first, here it comes with the next heartbeat. One
// clock (the process's monotonic clock) for the grid and the service's
// receive stamps; the bounds leave half a period for a slow wake-up.
TEST_F(Telemetry, WithALeaseHeldTheSamplesFallOnTheHeartbeatsGrid) {
  constexpr auto kPeriod = 2s;
  auto options = client_options();
  options.durations.heartbeat_interval = kPeriod;
  // A client of its own, because the heartbeat interval is given when the client is built. The
  // fixture's client keeps its usual one.
  auto ipc = std::make_shared<VpnIpcClient>(core().runtime.executor(), options);
  ASSERT_TRUE(block_on(ipc->connect_pipe()).ok());
  // The hello brings the lease, and with it the grid that is asked for next.
  ASSERT_TRUE(block_on(ipc->send_hello()).ok());
  const auto grid = block_on(ipc->heartbeat_grid());
  ASSERT_TRUE(grid.has_value());
  with_vpn([kPeriod](VpnManager& vpn) {
    move_vpn(vpn, VpnState::Connected, {});
    vpn.durations.telemetry_tick = kPeriod;
    vpn.probe = [](const std::string&) { return PingResult{true, 9}; };
    return 0;
  });
  // Each sample asks the service for the connection info, so the receive times of that request
  // stand for the times of the samples.
  auto samples = [&] {
    std::vector<zv::fake::Clock::time_point> at;
    for (const auto& r : fake_->received()) {
      if (r.line.find("\"cmd\":\"get-connection-info\"") != std::string::npos) at.push_back(r.at);
    }
    return at;
  };
  std::this_thread::sleep_until(*grid + kPeriod / 2);
  auto [tx, rx] = zv::async::oneshot<std::monostate>();
  auto& c = core();
  const auto started = zv::fake::Clock::now();
  zv::async::spawn(c.runtime.executor(),
                   telemetry_task(app(), c.vpn, ipc, c.wan_ip, c.telemetry, std::move(rx)));
  ASSERT_TRUE(zv::test::wait_until([&] { return samples().size() >= 3; }, "three samples",
                                   3 * kPeriod + zv::test::kWaitLimit));
  tx.send(std::monostate{});
  const auto at = samples();
  EXPECT_GE(at[0], started);
  EXPECT_LT(at[0], started + kPeriod / 2) << "the first sample at once";
  // For k = 1 the window is 2 s up to but not including 3 s, for k = 2 it is 4 s up to 5 s after
  // the origin.
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_GE(at[k], *grid + k * kPeriod) << "sample " << k;
    EXPECT_LT(at[k], *grid + k * kPeriod + kPeriod / 2) << "sample " << k;
  }
  // The fixture knows nothing of this client, so the test gives back the lease and closes the pipe
  // itself.
  ASSERT_TRUE(block_on(ipc->release_lease()).ok());
  block_on(ipc->close());
}

// The two halves are independent: refused split DNS does not keep the sample from being taken and
// published.
TEST_F(Telemetry, TheFollowUpSwitchesSplitDnsOnAndPublishesAFirstSample) {
  struct Case {
    const char* name;
    // nullopt leaves the fake service's default answer in place.
    std::optional<Action> split_dns;
    std::optional<std::string> split_dns_error;
    std::string gw4;
    PingResult probe;
    int probes;
    // The start of the payload, cut off before updatedAt, whose value depends on the clock.
    std::optional<std::string> payload;  // without updatedAt
  };
  // An empty gw4 means no probe and no sample at all, although the public address is known. A
  // probe that was sent but not answered still publishes that address, with a null latency. A
  // refusal without a text is reported as unknown.
  const std::vector<Case> cases = {
      {"all well",
       std::nullopt,
       std::nullopt,
       "127.0.0.1",
       {true, 4},
       1,
       R"({"wanIp":"203.0.113.7","latencyMs":4)"},
      {"split DNS refused",
       Action::refuse("no dns"),
       "no dns",
       "127.0.0.1",
       {true, 4},
       1,
       R"({"wanIp":"203.0.113.7","latencyMs":4)"},
      {"refused without text",
       Action::ok({{"ok", false}}),
       "unknown",
       "127.0.0.1",
       {true, 4},
       1,
       R"({"wanIp":"203.0.113.7","latencyMs":4)"},
      {"no next hop", std::nullopt, std::nullopt, "", {true, 4}, 0, std::nullopt},
      {"unanswered probe",
       std::nullopt,
       std::nullopt,
       "10.8.0.1",
       {false, 0},
       1,
       R"({"wanIp":"203.0.113.7","latencyMs":null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    open_pipe();
    set_wan_ip("203.0.113.7");
    if (c.split_dns) fake_->set_action("enable-split-dns", *c.split_dns);
    fake_->set_action(
        "get-connection-info",
        Action::ok({{"data", {true, "vpn.example", "192.0.2.1", "10.8.0.2", c.gw4}}}));
    auto calls = std::make_shared<std::atomic<int>>(0);
    IcmpProbe probe = [calls, result = c.probe](const std::string&) {
      ++*calls;
      return result;
    };
    zv::log::Capture log;
    // Returns when the follow-up is through, so everything below can be checked without waiting.
    block_on(initial_ping_task(app(), ipc_, core().wan_ip, core().telemetry, probe));

    // One request even when it is refused: the follow-up does not try again.
    EXPECT_EQ(fake_->lines_of("enable-split-dns").size(), 1u);
    EXPECT_EQ(calls->load(), c.probes);
    if (c.split_dns_error) {
      // Two warnings are expected, one from the split DNS step and one from the follow-up that
      // called it. The whole list is compared, so any further warning fails the case.
      EXPECT_EQ(log.messages(zv::log::Level::Warn),
                (std::vector<std::string>{"[split_dns] Enable failed: " + *c.split_dns_error,
                                          "[vpn] Split-DNS enable failed: " + *c.split_dns_error}));
    } else {
      EXPECT_TRUE(log.contains("[split_dns] Enabled via service IPC"));
    }
    auto sent = published();
    if (c.payload) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].rfind(*c.payload + R"(,"updatedAt":)", 0), 0u) << sent[0];
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// The text must be four decimal numbers up to 255 and nothing else. Names and IPv6 are refused,
// and so are leading zeros, which some parsers read as octal.
TEST(IcmpPing, OnlyADottedQuadIsProbed) {
  for (const char* text : {"", "vpn.example", "::1", " 127.0.0.1", "127.0.0.01", "256.0.0.1",
                           "127.0.0", "127.0.0.1.", "1.2.3.4.5", "127.000.0.1"}) {
    EXPECT_EQ(icmp_ping(text), PingResult{}) << '"' << text << '"';
  }
}

TEST(IcmpPing, LoopbackAnswers) {
  if (!zv::platform::icmp_available()) GTEST_SKIP() << "no ICMP socket may be opened here";
  PingResult r = icmp_ping("127.0.0.1");
  EXPECT_TRUE(r.ok);
  // Loopback often answers in less than a millisecond, so 0 is a valid latency and not a sign of
  // failure.
  EXPECT_GE(r.latency_ms, 0);
}

// Sent from the caller's thread, the probe either knows its result at once
// (nothing to send to, or the reply already in) or leaves a wait that ends
// as the blocking probe would.
TEST(IcmpPing, StartedWithoutWaitingItEndsAsTheBlockingProbe) {
  // A name is refused even though it would resolve to loopback. The result is there at once and no
  // wait is left to call.
  StartedPing refused = start_icmp_ping("localhost");
  ASSERT_TRUE(refused.result.has_value());
  EXPECT_FALSE(refused.result->ok);
  EXPECT_FALSE(refused.wait);
  if (!zv::platform::icmp_available()) GTEST_SKIP() << "no ICMP socket may be opened here";
  for (int i = 0; i < 5; ++i) {
    StartedPing started = start_icmp_ping("127.0.0.1");
    // Exactly one of the two is set. A caller must look at result first, because calling an empty
    // wait would throw.
    EXPECT_NE(started.result.has_value(), static_cast<bool>(started.wait));
    const PingResult r = started.result ? *started.result : started.wait();
    EXPECT_TRUE(r.ok) << "probe " << i;
    EXPECT_GE(r.latency_ms, 0);
  }
}

TEST(WanIpValue, OnlyAnAddressBeforeTheFirstCommaCounts) {
  // Blanks are trimmed at both ends, the no-break and em space included, and the text before the
  // first comma must then be an address as a whole. A leading comma gives nothing; the second
  // entry is not tried. The UTF-16 body is recognised by its byte order mark. Its length of 24, 2
  // for the mark and 22 for 11 characters, is given because the zero bytes would end a plain
  // string, and its literals are split so that a digit after a zero byte is not read as part of
  // the escape.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"203.0.113.7\n", "text/plain", "203.0.113.7"},
      {"  203.0.113.7 , 198.51.100.1", "", "203.0.113.7"},
      {"2001:db8::1", "text/plain; charset=utf-8", "2001:db8::1"},
      {"\u00a0203.0.113.7\u2003", "text/plain", "203.0.113.7"},
      {std::string("\xff\xfe"
                   "2\0"
                   "0\0"
                   "3\0"
                   ".\0"
                   "0\0"
                   ".\0"
                   "1\0"
                   "1\0"
                   "3\0"
                   ".\0"
                   "7\0",
                   24),
       "text/plain", "203.0.113.7"},
      {"   \n", "text/plain", std::nullopt},
      {",203.0.113.7", "text/plain", std::nullopt},
      {"<html><body>502 Bad Gateway</body></html>", "text/html", std::nullopt},
      {"203.0.113.7 is your address", "text/plain", std::nullopt},
      {"203.0.113.07", "text/plain", std::nullopt},
      {"fe80::1%eth0", "text/plain", std::nullopt},
  };
  for (const auto& [body, type, expected] : cases) {
    // Made valid UTF-8 first, because dump() throws on the bytes of the UTF-16 case and would hide
    // the real failure.
    EXPECT_EQ(wan_ip_value(body, type), expected) << json(zv::text::utf8_lossy(body)).dump();
  }
  // Only the first 4 KiB are read.
  EXPECT_EQ(wan_ip_value("203.0.113.7," + std::string(10000, 'x'), ""), "203.0.113.7");
  // The 5000 blanks fill the whole part that is read. Were more of the body read, trimming would
  // uncover the address.
  EXPECT_EQ(wan_ip_value(std::string(5000, ' ') + "203.0.113.7", ""), std::nullopt);
}

// Gives these tests a suite name of their own; the helpers for the stored address come from
// Telemetry.
class WanIp : public Telemetry {};

TEST_F(WanIp, TheRefreshStoresAnAddressTheServiceGivesWhateverItsStatus) {
  zv::test::TestPki pki;
  zv::test::TlsServer server(pki);
  // The handler runs on the server's threads, while the loop below picks the answer.
  std::atomic<int> which{0};
  // Status, body and the address to be stored. The body alone decides: the 500 with an address
  // counts, the 502 with a page does not.
  const std::vector<std::tuple<int, std::string, std::optional<std::string>>> answers = {
      {200, "203.0.113.7\n", "203.0.113.7"},
      {500, "198.51.100.9", "198.51.100.9"},
      {200, "198.51.100.10," + std::string(20000, 'x'), "198.51.100.10"},
      {502, "<html>Bad Gateway</html>", std::nullopt},
  };
  server.server().Get("/wan-ip", [&](const httplib::Request&, httplib::Response& res) {
    const auto& [status, body, expected] = answers[which.load()];
    res.status = status;
    res.set_content(body, "text/plain");
  });
  server.start();
  // What is stored is the point here, not the limits: a slow handshake on a
  // busy machine must not turn an answer into a failure.
  VpnDurations roomy;
  roomy.wan_ip_connect_timeout = std::chrono::seconds(30);
  roomy.wan_ip_total_timeout = std::chrono::seconds(30);
  roomy.wan_ip_limit = std::chrono::seconds(30);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    which = static_cast<int>(i);
    // A known address is put in first, so that a failed refresh can be told from one that clears
    // the value: the old address must remain.
    set_wan_ip("192.0.2.200");
    block_on(refresh_wan_ip(core().wan_ip, WanIpSource{server.base_url() + "/wan-ip", pki.ca_pem()},
                            roomy));
    EXPECT_EQ(wan_ip(), std::get<2>(answers[i]).value_or("192.0.2.200"));
  }
}

TEST_F(WanIp, ASilentServiceIsGivenUpOnAfterAboutThreeSeconds) {
  zv::test::TestPki pki;
  zv::test::ConnectionProbe silent;
  set_wan_ip("192.0.2.200");
  const auto start = std::chrono::steady_clock::now();
  // No durations are passed, so the built-in limits apply, unlike in the test before.
  block_on(refresh_wan_ip(
      core().wan_ip,
      WanIpSource{"https://127.0.0.1:" + std::to_string(silent.port()) + "/wan-ip", pki.ca_pem()}));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the refresh really waited and did not fail at once; it leaves some
  // room below the 2 s limit. The upper bound is wide for the sake of a busy machine.
  EXPECT_GE(took, 1500ms);  // its own limits: 2 s to connect (TLS included), 3 s in all
  EXPECT_LT(took, 20s);
  // A single connection: the refresh does not try again after its time-out.
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_EQ(wan_ip(), "192.0.2.200");
}

}  // namespace
}  // namespace vorlix::testing
