// The scripted service's replies, byte for byte, over a plain socket: the
// quick path for common lines must write what the JSON library would.
#include "tools/fake-service/fake_service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/temp_dir.hpp"

namespace {

using zv::fake::Action;
using zv::fake::FakeService;
using zv::fake::json;

// Scripts three commands, sends a table of request lines over one connection and compares the
// joined replies with the expected text. Lines that are not a valid JSON object expect no reply,
// so a stray answer or a dropped connection shifts or shortens the result. The lines the service
// recorded are then compared with those sent, the unanswered ones included.
TEST(FakeService, RepliesAreWhatTheJsonLibraryWrites) {
  const zv::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  {
    FakeService fake(dir + "/service.sock");
    fake.set_action("refuse", Action::refuse("no \"way\""));
    // These fields override the reply's own: request "6" comes back with the id "forced". Keys are
    // written sorted, so "aaa" lands before "id" and "zzz" last.
    fake.set_action("over", Action::ok({{"id", "forced"}, {"zzz", 1}, {"aaa", {1, "\xC3\xA4"}}}));
    fake.set_action("echo", Action::echo_request());

    struct Case {
      std::string line, reply;  // reply empty: none
    };
    // Order matters: replies are matched by position in the stream. With repeated keys the last
    // wins, so cmd "x" then "heartbeat" with id "0" then "4" is answered as heartbeat "4". The
    // final valid line follows four unanswered ones, so its reply shows that the connection
    // outlived them.
    const std::vector<Case> cases = {
        {"{\"cmd\":\"get-status\",\"id\":\"1\"}\n",
         "{\"id\":\"1\",\"ok\":true,\"reply\":\"get-status\",\"state\":\"disconnected\"}\n"},
        {" {\"id\" : \"2\", \"x\":null,\"n\":-12,\"z\":0,\"t\":true,\"f\":false, "
         "\"cmd\":\"heartbeat\"}\r\n",
         "{\"id\":\"2\",\"ok\":true,\"reply\":\"heartbeat\"}\n"},
        {"{\"cmd\":\"get-status\",\"id\":\"a\\\"b\"}\n",
         "{\"id\":\"a\\\"b\",\"ok\":true,\"reply\":\"get-status\",\"state\":\"disconnected\"}\n"},
        {"{\"cmd\":\"heartbeat\",\"id\":7}\n",
         "{\"id\":\"7\",\"ok\":true,\"reply\":\"heartbeat\"}\n"},
        {"{\"cmd\":\"\xC3\xA4\",\"id\":\"3\"}\n",
         "{\"id\":\"3\",\"ok\":true,\"reply\":\"\xC3\xA4\"}\n"},
        {"{\"cmd\":\"x\",\"id\":\"0\",\"cmd\":\"heartbeat\",\"id\":\"4\"}\n",
         "{\"id\":\"4\",\"ok\":true,\"reply\":\"heartbeat\"}\n"},
        {"{\"cmd\":\"refuse\",\"id\":\"5\"}\n",
         "{\"error\":\"no \\\"way\\\"\",\"id\":\"5\",\"ok\":false,\"reply\":\"refuse\"}\n"},
        {"{\"cmd\":\"over\",\"id\":\"6\"}\n",
         "{\"aaa\":[1,\"\xC3\xA4\"],\"id\":\"forced\",\"ok\":true,\"reply\":\"over\",\"zzz\":1}\n"},
        {"{\"cmd\":\"echo\",\"id\":\"8\",\"f\":1.5,\"o\":{\"k\":[]}}\n",
         "{\"data\":{\"cmd\":\"echo\",\"f\":1.5,\"id\":\"8\",\"o\":{\"k\":[]}},\"id\":\"8\",\"ok\":"
         "true,"
         "\"reply\":\"echo\"}\n"},
        {"{\"cmd\":\"echo\",\"id\":\"9\",\"n\":-0}\n",
         "{\"data\":{\"cmd\":\"echo\",\"id\":\"9\",\"n\":0},\"id\":\"9\",\"ok\":true,\"reply\":"
         "\"echo\"}\n"},
        {"{}\n", "{\"id\":\"\",\"ok\":true,\"reply\":\"\"}\n"},
        {"[1]\n", ""},
        {"{\"cmd\":\"heartbeat\",\"id\":\"10\"} x\n", ""},
        {"{\"cmd\":\"heartbeat\",\"id\":\"11\",}\n", ""},
        {"{\"cmd\":\"heartbeat\",\"id\":\"12\",\"n\":01}\n", ""},
        {"{\"cmd\":\"heartbeat\",\"id\":\"13\"}\n",
         "{\"id\":\"13\",\"ok\":true,\"reply\":\"heartbeat\"}\n"},
    };

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array keeps the terminating zero from the initialisation.
    std::strncpy(addr.sun_path, fake.path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval limit{30, 0};  // keeps a broken test from hanging
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // All in one write, so that the replies of one read go out together.
    std::string all, expected;
    for (const auto& c : cases) {
      all += c.line;
      expected += c.reply;
    }
    ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
    std::string got;
    char buf[4096];
    // A stream keeps no message borders, so reading goes on until the expected byte count is
    // reached. The end of the stream or the receive time-out leaves the loop early, and the
    // comparison then shows what is absent.
    while (got.size() < expected.size()) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected);
    ::close(fd);

    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    // Lines are recorded with their endings as sent, such as the "\r\n" of the second case.
    EXPECT_EQ(fake.lines(), lines);
  }
}

}  // namespace
