/*
 * Checks how JSON lines are read from and written to a service, mostly as tables of inputs with
 * the expected result. Incoming bytes go through LineSplitter to whole lines, then
 * parse_service_line, classify_service_line and the read_ functions, which yield a typed record or
 * an error text. read_service_line does the steps after splitting in one call, and one test holds
 * it to the stepwise result. build_request_line covers the opposite direction. The tests share no
 * state, only the helper parsed(), so each can run alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/pipe/vpn_ipc.hpp"

namespace vorlix {
namespace {

// On bad text this records a failure and hands back a null json, so the caller carries on instead
// of dereferencing a failed result. EXPECT is needed here because gtest's ASSERT macros only work
// in functions that return void.
json parsed(std::string_view text) {
  auto v = parse_service_line(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json();
}

// The kind depends on which keys the top-level object has, not on their values: a null "reply"
// still makes a reply, and "reply" wins when "event" is there too. An array holding a reply object
// is not looked into, and the bare string "event" is no event.
TEST(PipeMessages, LineClassification) {
  struct Case {
    const char* line;
    LineKind kind;
  };
  const std::vector<Case> cases = {
      {R"({"id":"1","reply":"get-status","ok":true})", LineKind::reply},
      {R"({"id":"1","reply":null})", LineKind::reply},
      {R"({"id":"1","reply":"x","event":"state"})", LineKind::reply},
      {R"({"event":"state","id":"3"})", LineKind::event},
      {R"({"id":"1"})", LineKind::neither},
      {R"([{"id":"1","reply":"x"}])", LineKind::neither},
      {R"("event")", LineKind::neither},
      {"7", LineKind::neither},
      {"null", LineKind::neither},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_service_line(parsed(c.line)), c.kind) << c.line;
}

// A reply must have `id`, `reply` and `ok`; the four members after them stay empty when their keys
// are absent.
TEST(PipeMessages, ServiceReplyReading) {
  auto minimal = read_service_reply(parsed(R"({"id":"4","reply":"hello","ok":true})"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(*minimal, (ServiceReply{"4", "hello", true, {}, {}, {}, {}}));

  // Besides the repeated "ok", this line has the unknown key "extra", which must not make the
  // reading fail.
  auto full = read_service_reply(parsed(
      R"({"id":"5","reply":"x","ok":false,"ok":true,"error":"e","state":"connected","vpnIp":"10.8.0.2","data":[1],"extra":{"a":1}})"));
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->ok);  // a repeated key counts with its last value
  EXPECT_EQ(full->state, "connected");
  EXPECT_EQ(full->data, json::array({1}));

  // A null "data" reads as no data at all, not as data holding a JSON null, so code can test the
  // member alone.
  EXPECT_FALSE(read_service_reply(parsed(R"({"id":"1","reply":"h","ok":true,"data":null})"))->data);

  struct Bad {
    const char* line;
    const char* error;
  };
  // The texts are compared in full, so any rewording in the reader shows up here. The third row
  // would be classified as a reply because its key is present, yet its null value fails as a wrong
  // type and is not reported as a missing field.
  const std::vector<Bad> bad = {
      {R"({"id":7,"reply":"x","ok":true})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"7","reply":"x","ok":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"7","reply":null,"ok":true,"event":"state"})",
       "invalid type: null, expected a string"},
      {R"({"id":"7","reply":"x"})", "missing field `ok`"},
  };
  for (const auto& b : bad) {
    auto r = read_service_reply(parsed(b.line));
    ASSERT_FALSE(r.ok()) << b.line;
    EXPECT_EQ(r.error(), b.error) << b.line;
  }
}

// Counters take just whole numbers from 0 to 2^64-1, written without fraction or exponent. So
// 18446744073709551615 reads and the next number up fails, and 1.0 and 1e3 fail although their
// values are whole. Null passes because it means the counter is absent.
TEST(PipeMessages, EventCountersAreStrictU64) {
  struct Case {
    const char* value;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", true},
      {"0", true},
      {"null", true},
      {"-1", false},
      {"2.5", false},
      {"18446744073709551616", false},
      {"1.0", false},
      {"1e3", false},
      {R"("5")", false},
  };
  for (const auto& c : cases) {
    // The value is pasted in as raw text, so the reader sees the number exactly as spelled;
    // building the json from C++ values would not cover spellings such as 1e3.
    std::string line = std::string(R"({"event":"state","bytesIn":)") + c.value + "}";
    auto e = read_service_event(parsed(line));
    EXPECT_EQ(e.ok(), c.reads) << line;
  }
  // Reading without error is not enough: a detour through a double would round this value up to
  // 2^64, so the exact number is compared too.
  auto max = read_service_event(parsed(R"({"event":"s","bytesIn":18446744073709551615})"));
  EXPECT_EQ(max->bytesIn, 18446744073709551615ull);
  EXPECT_FALSE(read_service_event(parsed(R"({"event":"s","bytesIn":null})"))->bytesIn);
  EXPECT_FALSE(read_service_event(parsed(R"({"event":"state","fatal":"true"})")).ok());
}

// A payload may come as an object, with keys in any order and unknown ones ignored, or as an array
// whose elements follow the order of the record's members. For example, ["lease-1",true] fills
// lease_id first and stale_lease_found second.
TEST(PipeMessages, PayloadsInObjectAndArrayForm) {
  EXPECT_EQ(read_hello_reply(parsed(R"(["lease-1",true])")).value(), (HelloReply{"lease-1", true}));
  EXPECT_EQ(read_hello_reply(parsed(R"({"stale_lease_found":false,"lease_id":"l","x":1})")).value(),
            (HelloReply{"l", false}));
  // Comparing with VpnConnInfo{} also pins the defaults: an object of false and empty strings must
  // equal a default-made record.
  EXPECT_EQ(read_vpn_conn_info(
                parsed(R"({"defined":false,"serverHost":"","serverIp":"","vpnIp4":"","gw4":""})"))
                .value(),
            VpnConnInfo{});
  EXPECT_EQ(read_vpn_stats(parsed("[1,2,3,0,5]")).value(), (VpnStats{1, 2, 3, 0, 5}));

  // Each reader's error text, empty when the record reads.
  using ErrorOf = std::string (*)(const json&);
  // The readers return different record types, so each is wrapped to yield only its error text.
  // The lambdas capture nothing, which lets them convert to the plain function pointer that the
  // table stores.
  const ErrorOf hello = [](const json& v) {
    auto r = read_hello_reply(v);
    return r.ok() ? std::string() : r.error();
  };
  const ErrorOf info = [](const json& v) {
    auto r = read_vpn_conn_info(v);
    return r.ok() ? std::string() : r.error();
  };
  const ErrorOf stats = [](const json& v) {
    auto r = read_vpn_stats(v);
    return r.ok() ? std::string() : r.error();
  };
  struct Bad {
    ErrorOf read;
    const char* value;
    const char* error;
  };
  // Arrays that are too short and too long fail with different texts: one element names the 2 that
  // are needed, while three elements are answered with "expected fewer elements". An object
  // lacking a key names that key instead.
  const std::vector<Bad> bad = {
      {hello, R"(["l"])", "invalid length 1, expected struct HelloReply with 2 elements"},
      {hello, R"(["l",true,1])", "invalid length 3, expected fewer elements in array"},
      {hello, R"({"lease_id":"l"})", "missing field `stale_lease_found`"},
      {hello, R"("lease")", "invalid type: string \"lease\", expected struct HelloReply"},
      {info, R"({"defined":false,"serverHost":"","serverIp":"","vpnIp4":""})",
       "missing field `gw4`"},
      {stats, R"({"bytesIn":1,"bytesOut":2,"packetsIn":3,"packetsOut":4})",
       "missing field `lastPacketReceived`"},
      {stats, "true", "invalid type: boolean `true`, expected struct VpnStats"},
  };
  for (const auto& b : bad) EXPECT_EQ(b.read(parsed(b.value)), b.error) << b.value;
}

// The keys come out in alphabetical order, not member order: lastPacketReceived is the last member
// but is printed third. The largest 64-bit value must appear as plain digits, neither negative nor
// in exponent form.
TEST(PipeMessages, StatsForTheFrontEndHaveSortedKeysAndPlainIntegers) {
  EXPECT_EQ(
      vpn_stats_to_json(VpnStats{1, 2, 3, 0, 18446744073709551615ull}).dump(),
      R"({"bytesIn":1,"bytesOut":2,"lastPacketReceived":18446744073709551615,"packetsIn":3,"packetsOut":0})");
}

// The members of `params` are merged with cmd and id into one flat object. The line feed ends the
// message, so line feeds inside values must be written as the two characters \n, as the
// certificate row shows; a raw one would split the request in two.
TEST(PipeMessages, RequestLinesAreCompactSortedAndEndInOneLineFeed) {
  struct Case {
    const char* cmd;
    const char* id;
    json params;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"get-status", "1", json::object(), "{\"cmd\":\"get-status\",\"id\":\"1\"}\n"},
      {"get-status", "2", json("ignored"), "{\"cmd\":\"get-status\",\"id\":\"2\"}\n"},
      {"heartbeat",
       "3",
       {{"lease_id", "L1"}},
       "{\"cmd\":\"heartbeat\",\"id\":\"3\",\"lease_id\":\"L1\"}\n"},
      {"hello",
       "4",
       {{"app_version", "0.13.0"}, {"app_pid", 4242}},
       "{\"app_pid\":4242,\"app_version\":\"0.13.0\",\"cmd\":\"hello\",\"id\":\"4\"}\n"},
      {"set-cert",
       "5",
       {{"cert", "-----BEGIN\nX\n"}, {"key", "k\u00e4"}, {"ca", ""}},
       "{\"ca\":\"\",\"cert\":\"-----BEGIN\\nX\\n\",\"cmd\":\"set-cert\",\"id\":\"5\",\"key\":"
       "\"k\xC3\xA4\"}\n"},
      {"apply-update",
       "6",
       {{"version", "1.0.0"}, {"installer_path", "/tmp/a b"}},
       "{\"cmd\":\"apply-update\",\"id\":\"6\",\"installer_path\":\"/tmp/a "
       "b\",\"version\":\"1.0.0\"}\n"},
      {"x", "7", {{"id", "99"}}, "{\"cmd\":\"x\",\"id\":\"99\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_request_line(c.cmd, c.id, c.params), c.line);
}

// Pins both sides of the depth limit: 127 arrays inside one another parse, and one more makes the
// whole line fail.
TEST(PipeMessages, NestingBeyond127IsNotJson) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_service_line(nested(127)).ok());
  EXPECT_FALSE(parse_service_line(nested(128)).ok());
}

// Lines are trimmed, blank ones are dropped, and text without a line feed is kept for a later
// read. Decoding has to wait for the whole line: with C3 ending one read and A4 starting the next,
// decoding each read alone would replace both halves instead of giving one character.
TEST(PipeMessages, LinesAreSplitBeforeDecoding) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"a\r\n", "  \n", "\n", "\t b \n"}, {"a", "b"}},
      {{"{\"x\"", ":1", "}\n"}, {"{\"x\":1}"}},
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"\"\xC3", "\xA4\"\n"}, {"\"\xC3\xA4\""}},  // a character across two reads
      {{"\xC2\xA0x\xE2\x80\xA8\n"}, {"x"}},        // Unicode white space
      {{"a\xFF"
        "b\n"},
       {"a\xEF\xBF\xBD"
        "b"}},  // ill-formed byte
      {{"no line feed yet"}, {}},
  };
  for (const auto& c : cases) {
    // A new splitter for each row, because text left unfinished by one row would otherwise be put
    // in front of the next row's first line.
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      for (auto& l : s.feed(r)) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// A line far longer than one read arrives whole, and each byte is searched
// for a line feed once: rescanning the unfinished line on every read made a
// 64 MiB line take seconds while replies and heartbeats waited.
TEST(PipeMessages, ALargeLineIsScannedOnce) {
  // 64 MiB in reads of 8 KiB makes 8192 calls, none holding a line feed, so all of it belongs to
  // one unfinished line.
  constexpr std::size_t kRead = 8192;
  constexpr std::size_t kLine = 64u << 20;
  const std::string chunk(kRead, 'x');
  LineSplitter s;
  std::size_t fed = 0, lines = 0, length = 0;
  // Keeps only a count and the latest length, so the test does not copy the 64 MiB line.
  auto count = [&](std::string_view line) {
    ++lines;
    length = line.size();
  };
  for (; fed < kLine; fed += kRead) s.feed(chunk, count);
  s.feed("\n{\"id\":\"1\"}\n", count);
  // The last read has 12 bytes: the line feed ending the long line, the 10 characters of the short
  // one, and its own line feed.
  fed += 12;
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(length, 10u);  // the short line after it
  EXPECT_EQ(s.scanned_bytes(), fed);

  // The long line itself, and text after it in the same read.
  LineSplitter t;
  std::vector<std::string> got;
  for (std::size_t k = 0; k < 1024; ++k) t.feed(chunk, [&](std::string_view l) { got.emplace_back(l); });
  t.feed("\nnext", [&](std::string_view l) { got.emplace_back(l); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 1024 * kRead);
  // This call must come before the next check: it releases the waiting "next", and its byte is
  // part of the total. The 6 there is five bytes of "\nnext" plus this line feed.
  EXPECT_EQ(t.feed("\n"), std::vector<std::string>{"next"});
  EXPECT_EQ(t.scanned_bytes(), 1024 * kRead + 6);
}

// The reader takes each received line once, straight into its record; it
// must judge every line as parsing, classifying and reading the record in
// steps does.
TEST(PipeMessages, ReadingALineOnceAgreesWithReadingItInSteps) {
  using K = ReadLine::Kind;
  // Some rows tell a one-pass reader from a stepwise one. With "ok":"true" followed by "ok":true
  // the last value counts, so giving up at the first would disagree. In the last two rows the
  // enclosing object adds a level: 126 arrays make a depth of 127, and 127 make 128.
  const std::vector<std::string> lines = {
      R"({"id":"1","reply":"get-status","ok":true,"state":"connected"})",
      R"({"id":"2","reply":"x","ok":false,"error":"e","vpnIp":null,"data":{"b":[1,{"c":null}],"a":2,"a":3}})",
      R"({"id":"3","reply":"x","ok":true,"data":null})",
      R"({"id":"4","reply":"x","ok":true,"data":"text"})",
      R"({"id":"5","reply":"x","ok":"true"})",
      R"({"id":"6","reply":"x","ok":"true","ok":true})",
      R"({"id":7,"reply":"x","ok":true})",
      R"({"id":"8","reply":null,"ok":true,"event":"state"})",
      R"({"id":"9","reply":"x","ok":true,"state":{"nested":[]}})",
      R"({"id":"10","reply":"x","ok":true,"unknown":[[{"deep":-1.5e3}]]})",
      R"({"id":"11","reply":"x"})",
      R"({"event":"state","state":"error","info":"auth","fatal":true,"id":5})",
      R"({"event":"log","bytesIn":18446744073709551615,"bytesOut":null,"packetsIn":0})",
      R"({"event":"log","bytesIn":18446744073709551616})",
      R"({"event":"log","bytesIn":-1})",
      R"({"event":"log","bytesIn":2.5})",
      R"({"event":"log","bytesIn":-0})",
      R"({"event":"log","fatal":"true"})",
      R"({"event":null})",
      R"({"event":"web-auth","url":"https://x.example/a?b=1","text":"a\nb\u00e4"})",
      R"({"neither":true})",
      R"([{"id":"1","reply":"x","ok":true}])",
      R"("event")",
      "7",
      "null",
      "{}",
      "{\"id\":\"1\",\"reply\":\"x\",\"ok\":true} trailing",
      "{\"id\":\"1\",",
      "{\"a\":01}",
      "\xEF\xBB\xBF{\"event\":\"log\"}",
      "{\"event\":\"log\",\"text\":\"\\ud800\"}",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      "{\"event\":\"log\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}",
      "{\"event\":\"log\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
  };
  for (const auto& line : lines) {
    ReadLine once;
    read_service_line(line, once);
    // This local hides the helper parsed() on purpose of the loop: several lines are meant not to
    // parse, and the helper would report each as a failure.
    auto parsed = parse_service_line(line);
    // Stays `invalid` when the text is not JSON. `unfit` is for JSON classified as a reply or
    // event whose record cannot be read. The expectation is computed from the steps, so this test
    // proves agreement only; the tests above pin what the steps themselves yield.
    K expected = K::invalid;
    if (parsed) {
      switch (classify_service_line(*parsed)) {
        case LineKind::reply: {
          auto r = read_service_reply(*parsed);
          expected = r ? K::reply : K::unfit;
          // Records are compared only when both ways found a reply; a differing kind is reported
          // by the check at the end of the loop.
          if (r && once.kind == K::reply) {
            EXPECT_EQ(once.reply, *r) << line;
          }
          break;
        }
        case LineKind::event: {
          auto e = read_service_event(*parsed);
          expected = e ? K::event : K::unfit;
          if (e && once.kind == K::event) {
            EXPECT_EQ(once.event, *e) << line;
          }
          break;
        }
        case LineKind::neither:
          expected = K::neither;
      }
    }
    EXPECT_EQ(once.kind, expected) << line;
  }
}

TEST(PipeMessages, LossyDecodingMarksEachMaximalIllFormedPart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A sequence that starts well but is cut short counts as one part, so F0 9F 98 gives a single
  // U+FFFD. In E0 80 the second byte cannot follow the first, so each gives its own. In the last
  // row the "A" that breaks off the sequence is kept.
  const std::vector<Case> cases = {
      {"\xF0\x9F\x98", fffd},                    // cut short at the end
      {"\xE0\x80", fffd + fffd},                 // E0 needs A0..BF next
      {"\xC0\xAF", fffd + fffd},                 // never a lead byte
      {"\xED\xA0\x80", fffd + fffd + fffd},      // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid
      {"\xE2\x82"
       "A",
       fffd + "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

// The limit is 200 bytes, not characters, and shorter text passes whole.
TEST(PipeMessages, PreviewIsCutOnACharacterBoundary) {
  EXPECT_EQ(line_preview(std::string(150, 'a')).size(), 150u);
  EXPECT_EQ(line_preview(std::string(300, 'a')).size(), 200u);
  // The two-byte character takes up offsets 199 and 200, so a cut at 200 would keep just its first
  // byte. The preview must step back to 199 bytes.
  std::string straddling = std::string(199, 'a') + "\xC3\xA4" + std::string(99, 'b');
  ASSERT_EQ(straddling.size(), 300u);
  EXPECT_EQ(line_preview(straddling), std::string(199, 'a'));
}

// Absent text and present text must look different, hence None against Some("..."). Quotes,
// backslashes and line feeds are escaped, so the result stays on one line.
TEST(PipeMessages, DebugFormOfAnOptionalText) {
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  EXPECT_EQ(debug_optional_text("Service reply timeout"), "Some(\"Service reply timeout\")");
  EXPECT_EQ(debug_optional_text("a\"b\\c\nd"), "Some(\"a\\\"b\\\\c\\nd\")");
}

}  // namespace
}  // namespace vorlix
