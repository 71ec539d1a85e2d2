/*
 * Checks a JSON reader that fills typed values through reader objects, and pins its error messages
 * to the letter. The same readers run over two sources: text, where faults carry line and column
 * and are met in reading order, and an already parsed nlohmann value, which has no positions and
 * hands out its members sorted by key. A third entry, parse(), turns text into such a value
 * without a reader. Most tests are tables of input and expected text, where a success is written
 * as `ok` or as the number read.
 */
#include "base/json_strict.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = zv::json;

struct Place {
  std::string city;
  std::string country;
};

// The target of most tests. The order in which `kSample` lists the fields, not the order here,
// fixes their places in the array form.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<Place> place;     // may be missing in an object, not in an array
  std::vector<std::string> tags;  // may be missing in either form
};

// Must stay above `kSample`, whose initialiser uses it: namespace-scope objects in one file are
// initialised from top to bottom.
const json::Record<Place> kPlace =
    json::Record<Place>("Place").field("city", &Place::city).field("country", &Place::country);

// field() asks for a value, though an optional member may be absent from an object and is then
// empty. defaulted() lets the field be absent from an object and from the end of an array.
const json::Record<Sample> kSample = json::Record<Sample>("Sample")
                                         .field("name", &Sample::name)
                                         .field("count", &Sample::count)
                                         .field("place", &Sample::place, kPlace)
                                         .defaulted("tags", &Sample::tags);

// Folds success and failure into one string, so a table needs a single column for what is
// expected.
std::string outcome(const json::ReadResult<Sample>& r) { return r ? "ok" : r.error(); }

TEST(JsonStrict, RecordFromTextMessagesAndPositions) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name` at line 1 column 28"},
      {R"({"name":"a","count":1,"place":null,"place":null})",
       "duplicate field `place` at line 1 column 42"},
      {R"({"name":"a","count":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 23"},
      {R"({"name":"a","count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":1,"place":"x"})",
       "invalid type: string \"x\", expected struct Place at line 1 column 33"},
      {R"({"name":"a","count":1,"place":[]})",
       "invalid length 0, expected struct Place with 2 elements at line 1 column 32"},
      {R"({"name":"a","count":1,"place":{"city":"c"}})",
       "missing field `country` at line 1 column 42"},
      {R"({"name":"a","count":1,"tags":"t"})",
       "invalid type: string \"t\", expected a sequence at line 1 column 32"},
      {R"({"name":"a","count":1,"tags":["t",{}]})",
       "invalid type: map, expected a string at line 1 column 34"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      // The array form: every field up to the last one without a default.
      {R"(["a",1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {R"(["a",1,null,[],5])", "trailing characters at line 1 column 16"},
      {R"(["a",1,null,[],])", "trailing comma at line 1 column 16"},
      {R"(["a",1,null,[] 5])", "trailing characters at line 1 column 16"},
      // After the value only white space.
      {"{\"name\":\"a\",\"count\":1} x", "trailing characters at line 1 column 24"},
      {"{\"name\":\"a\",\"count\":1} \n", "ok"},
      // Syntax.
      {R"({"name":"a","count":})", "expected value at line 1 column 21"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({'name':"a"})", "key must be a string at line 1 column 2"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1)", "EOF while parsing an object at line 1 column 21"},
      {R"({"name":"a","count":1,"place":nul)", "EOF while parsing a value at line 1 column 33"},
      {R"({"name":"a","count":1,"place":nulx})", "expected ident at line 1 column 34"},
      {"{\"name\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 11"},
      {"{\"name\":\"\\q\"}", "invalid escape at line 1 column 11"},
      {"{\"name\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 11"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"name\": \"a\",\n  \"count\": \"x\"\n}",
       "invalid type: string \"x\", expected u64 at line 3 column 14"},
      {"{\n  \"name\": \"a\"\n}\n", "missing field `count` at line 3 column 1"},
      // The first fault in reading order wins.
      {R"({"count":"x","name":})", "invalid type: string \"x\", expected u64 at line 1 column 12"},
      {R"({"name":{"deep":[1,2,}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"extra":[1,2,"n":3],"name":"a","count":1})", "expected `,` or `]` at line 1 column 18"},
      // Unknown keys and wrongly cased ones are skipped with their values.
      {R"({"x":{"a":[1,{"b":null}]},"x":2,"Count":"no","name":"a","count":3})", "ok"},
      {R"({"name":"a","Count":1})", "missing field `count` at line 1 column 22"},
      // A lone surrogate escape is well formed enough to skip, never to read.
      {R"({"x":"\ud800","name":"a","count":1})", "ok"},
      {R"({"x":{"y":["\udc00 \ud83d\u0041"]},"name":"a","count":1})", "ok"},
      {R"({"x":"\ud800","name":"a\ud83d\ude00","count":1})", "ok"},
      {R"({"name":"a\ud800","count":1})",
       "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"name":"\udfff","count":1})",
       "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud800\u0041","count":1})",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"name":"a","count":"\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 27"},
      {R"({"\ud800":1,"name":"a","count":1})",
       "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"name":"a","count":1,"tags":["\ud800"]})",
       "lone leading surrogate in hex escape at line 1 column 37"},
      // An escaped backslash before "u" is no escape at all.
      {R"({"x":"\\ud800","name":"a","count":1})", "ok"},
      {R"({"x":"\ud800","name":"a","count":1,})", "trailing comma at line 1 column 36"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since every row fails on the same source line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(json::read(c.text, kSample)), c.expected);
  }
}

TEST(JsonStrict, RecordValuesAndDefaults) {
  auto full = json::read(
      R"({"tags":["x","y"],"name":"n","place":{"city":"C","country":"DE","zip":1},"count":7})",
      kSample);
  ASSERT_TRUE(full) << full.error();
  // Members may come in any order, and the unknown `zip` is skipped inside the nested record as
  // well.
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->count, 7u);
  ASSERT_TRUE(full->place.has_value());
  EXPECT_EQ(full->place->city, "C");
  EXPECT_EQ(full->place->country, "DE");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));

  // Three elements are enough: `tags` is last and has a default. `place` may itself be written as
  // an array. The count is the largest 64-bit value, which a detour through a double would change.
  auto short_array = json::read(R"(["n",18446744073709551615,["C","DE"]])", kSample);
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->count, 18446744073709551615u);
  EXPECT_EQ(short_array->place->country, "DE");
  EXPECT_TRUE(short_array->tags.empty());

  // An explicit null gives an empty optional, the same as leaving `place` out.
  auto nulls = json::read(R"({"name":"n","count":0,"place":null})", kSample);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->place.has_value());

  // A defaulted field before a required one: a short array takes the
  // default and fails at the first field without one.
  struct Token {
    std::string access;
    std::optional<std::string> id;
    std::uint64_t expires = 0;
  };
  // Puts the defaulted field in the middle, where an array can reach the required `expires` only
  // by giving something for `id`.
  const auto token = json::Record<Token>("Token")
                         .field("access", &Token::access)
                         .defaulted("id", &Token::id)
                         .field("expires", &Token::expires);
  // The text has one element, yet the message says 2: `access` takes element 0, `id` finds nothing
  // at index 1 and takes its default, and `expires` fails at index 2. The 3 counts every field up
  // to the last required one.
  EXPECT_EQ(json::read(R"(["a"])", token).error(),
            "invalid length 2, expected struct Token with 3 elements at line 1 column 5");
  // null holds the place of `id`, so 5 lands in `expires`.
  auto token_array = json::read(R"(["a",null,5])", token);
  ASSERT_TRUE(token_array);
  EXPECT_EQ(token_array->expires, 5u);
  EXPECT_FALSE(token_array->id.has_value());
  EXPECT_EQ(json::read(R"({"access":"a","expires":1,"id":null})", token)->id, std::nullopt);

  // A repeated key may count once, with its last value.
  auto last = json::read(R"({"name":"a","count":1,"count":2})", kSample,
                         {.duplicates = json::Duplicates::KeepLast});
  ASSERT_TRUE(last);
  // With the default options a repeated field is an error, as the `duplicate field` rows above
  // show.
  EXPECT_EQ(last->count, 2u);
}

TEST(JsonStrict, NumbersAndOtherScalars) {
  // `expected` is the number in decimal on success and the error text otherwise.
  struct Case {
    nlohmann::json value;
    json::Reader<std::uint64_t> reader;
    const char* expected;
  };
  // The unsigned reader goes by the kind of number, not only its value: 1.0 is whole and still
  // refused. nlohmann stores `5` as a signed and `4294967296ull` as an unsigned integer, and both
  // must be read. Floating point values are shown without an exponent and with at least one
  // decimal, so 1e-7 appears as `0.0000001`.
  const std::vector<Case> cases = {
      {nlohmann::json(5), json::u64(), "5"},
      {nlohmann::json(-1), json::u64(), "invalid value: integer `-1`, expected u64"},
      {nlohmann::json(2.5), json::u64(), "invalid type: floating point `2.5`, expected u64"},
      {nlohmann::json(1.0), json::u64(), "invalid type: floating point `1.0`, expected u64"},
      {nlohmann::json(1e-7), json::u64(), "invalid type: floating point `0.0000001`, expected u64"},
      {nlohmann::json(5e20), json::u64(),
       "invalid type: floating point `500000000000000000000.0`, expected u64"},
      {nlohmann::json("5"), json::u64(), "invalid type: string \"5\", expected u64"},
      {nlohmann::json(true), json::u64(), "invalid type: boolean `true`, expected u64"},
      {nlohmann::json::array(), json::u64(), "invalid type: sequence, expected u64"},
      {nlohmann::json(4294967296ull), json::u64(), "4294967296"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = json::read_value(c.value, c.reader);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expected);
  }

  // The first two rows lie on either side of the limit: 18446744073709551615 is 2^64 - 1 and fits,
  // while one more is taken as a double and refused as a floating point value. It is shown with
  // the shortest digits that identify the double, filled up with zeros, hence
  // `18446744073709552000.0`. `-0` also becomes a double, which keeps its sign, and 1e400 is
  // beyond what a double can hold.
  struct Text {
    const char* text;
    const char* expected;
  };
  // Numbers as the text writes them: no sign, fraction or exponent for an
  // unsigned field, and nothing beyond 64 bits.
  for (const Text& c : std::vector<Text>{
           {"18446744073709551615", "18446744073709551615"},
           {"18446744073709551616",
            "invalid type: floating point `18446744073709552000.0`, "
            "expected u64 at line 1 column 20"},
           {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
           {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
           {"01", "invalid number at line 1 column 2"},
           {"1e400", "number out of range at line 1 column 5"},
           {" 7 ", "7"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = json::read(c.text, json::u64());
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expected);
  }

  // The argument is a parsed value, so the messages have no position.
  auto u32 = [](nlohmann::json v) {
    auto r = json::read_value(v, json::u32());
    return r ? std::to_string(*r) : r.error();
  };
  EXPECT_EQ(u32(4294967295u), "4294967295");
  // 2^32, one past the range. The u64 reader accepted the same number above; here it is an invalid
  // value, not an invalid type.
  EXPECT_EQ(u32(4294967296ull), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(u32(-1), "invalid value: integer `-1`, expected u32");

  // An integer is accepted where a floating point number is wanted, but not the other way round,
  // as the 1.0 row above shows.
  auto f = json::read_value(nlohmann::json(3), json::f64());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 3.0);
  // failure().message is the bare text; for a fault found in text, error() adds the position to
  // it.
  EXPECT_EQ(json::read_value(nlohmann::json("x"), json::f64()).failure().message,
            "invalid type: string \"x\", expected f64");
  EXPECT_EQ(json::read_value(nlohmann::json(1), json::boolean()).failure().message,
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(json::read_value(nlohmann::json(7), json::usize()).value(), 7u);
  // Found texts are quoted and escaped.
  EXPECT_EQ(json::read_value(nlohmann::json("a\"b\n\x01"), json::u64()).failure().message,
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected u64");
}

TEST(JsonStrict, FromParsedValueHasNoPositionsAndSortedMembers) {
  // Text is read in its own order, a parsed value in ascending key order.
  const char* text = R"({"name":5,"count":"x"})";
  // `name` stands first in the text, so its fault is found first. The column is that of the `5`.
  EXPECT_EQ(json::read(text, kSample).error(),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  // nlohmann keeps object members sorted by key, so `count` comes before `name` and the other of
  // the two faults is reported.
  auto from_value = json::read_value(nlohmann::json::parse(text), kSample);
  EXPECT_EQ(from_value.error(), "invalid type: string \"x\", expected u64");
  EXPECT_FALSE(from_value.failure().has_position());

  struct Case {
    const char* text;
    const char* expected;
  };
  // The surplus element is where the two sources differ. A parsed array knows its length, so the
  // message is `invalid length 5`; read from text, the same array stops at the fifth element with
  // `trailing characters`.
  for (const Case& c : std::vector<Case>{
           {R"({"name":"a"})", "missing field `count`"},
           {R"(["a",1,null,[],5])", "invalid length 5, expected fewer elements in array"},
           {R"(["a",1])", "invalid length 2, expected struct Sample with 4 elements"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::read_value(nlohmann::json::parse(c.text), kSample).error(), c.expected);
  }
}

TEST(JsonStrict, PairsSequencesVariants) {
  // A pair is read from an array of exactly two elements; one or three are refused.
  const auto target = json::pair(json::string(), json::string());
  const auto targets = json::sequence(target);
  auto ok = json::read_value(
      nlohmann::json::parse(R"([["Keycloak","https://a"],["B","https://b"]])"), targets);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].second, "https://b");

  struct Case {
    const char* text;
    const char* expected;
  };
  // A fault inside an element is reported as it is, with nothing to say which element it was in.
  for (const Case& c : std::vector<Case>{
           {R"("x")", "invalid type: string \"x\", expected a sequence"},
           {R"([["a"]])", "invalid length 1, expected a tuple of size 2"},
           {R"([["a","b","c"]])", "invalid length 3, expected fewer elements in array"},
           {R"([["a",2]])", "invalid type: integer `2`, expected a string"},
           {R"(["a"])", "invalid type: string \"a\", expected a tuple of size 2"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::read_value(nlohmann::json::parse(c.text), targets).error(), c.expected);
  }
  // From text the third element is met before the length is known, so the fault is put at column
  // 11, where `"c"` begins.
  EXPECT_EQ(json::read(R"([["a","b","c"]])", targets).error(),
            "trailing characters at line 1 column 11");

  enum class Kind { AppLog, InstallLog, Cache };
  // Names are matched exactly, case included: `webview2Cache` differs from `webView2Cache` in one
  // letter and is unknown. The message lists the names in the order given here.
  const auto kind = json::one_of<Kind>(
      {{"appLog", Kind::AppLog}, {"installLog", Kind::InstallLog}, {"webView2Cache", Kind::Cache}});
  EXPECT_EQ(json::read_value(nlohmann::json("webView2Cache"), kind).value(), Kind::Cache);
  EXPECT_EQ(json::read_value(nlohmann::json("webview2Cache"), kind).failure().message,
            "unknown variant `webview2Cache`, expected one of `appLog`, `installLog`, "
            "`webView2Cache`");
  // A value that is not a string fails as a wrong type before any name is compared.
  EXPECT_EQ(json::read_value(nlohmann::json(3), kind).failure().message,
            "invalid type: integer `3`, expected a string");

  // Wraps any reader so that null gives an empty optional and other values go to the inner reader.
  const auto maybe = json::optional(json::u32());
  EXPECT_FALSE(json::read_value(nlohmann::json(nullptr), maybe).value().has_value());
  EXPECT_EQ(json::read_value(nlohmann::json(50), maybe).value(), 50u);
}

TEST(JsonStrict, ParseKeepsLastDuplicateAndLimitsDepth) {
  // Unlike a record with default options, parse() accepts a repeated key and keeps the later
  // value. The dump is sorted by key, so `id` comes out first.
  auto line = json::parse(R"({"ok":true,"id":"7","ok":false})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->dump(), R"({"id":"7","ok":false})");
  // One past the 64-bit range, so the number is kept as a double instead of being refused.
  EXPECT_EQ(json::parse("18446744073709551616")->dump(), "1.8446744073709552e+19");
  EXPECT_TRUE(json::parse("-0")->is_number_float());

  // `depth` opening brackets followed by as many closing ones, so the innermost array is empty.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  // 127 levels are allowed. The 128th opening bracket is refused, and since the text starts with
  // the brackets it is also column 128.
  EXPECT_EQ(json::parse(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays share one count: the outer object and 127 arrays make 128 levels.
  EXPECT_EQ(json::parse("{\"a\":" + nested(127) + "}").failure().message,
            "recursion limit exceeded");
  // Too deep for `any`, yet a wrong type is seen at the bracket already.
  EXPECT_EQ(json::read("{\"name\":" + nested(200) + "}", kSample).error(),
            "invalid type: sequence, expected a string at line 1 column 8");

  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"{} x", "trailing characters at line 1 column 4"},
           {"[1,]", "trailing comma at line 1 column 4"},
           {"[1 2]", "expected `,` or `]` at line 1 column 4"},
           {"[\"\\ud800\"]", "lone leading surrogate in hex escape at line 1 column 8"},
           {"{\"a\":[\"\\udc00\"]} x", "lone leading surrogate in hex escape at line 1 column 13"},
           {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
           {"tru", "EOF while parsing a value at line 1 column 3"},
           {"[", "EOF while parsing a list at line 1 column 1"},
           {"\"abc", "EOF while parsing a string at line 1 column 4"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = json::parse(c.text);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected);
  }
}

TEST(JsonStrict, ErrorForms) {
  // Message, line and column, in that order.
  const json::ReadError e{"invalid type: string \"x\", expected a sequence", 12, 22};
  EXPECT_EQ(e.to_string(), "invalid type: string \"x\", expected a sequence at line 12 column 22");
  // debug() puts the message in quotes and escapes the quotes inside it, where to_string() leaves
  // them as they are.
  EXPECT_EQ(e.debug(),
            "Error(\"invalid type: string \\\"x\\\", expected a sequence\", line: 12, column: 22)");
  // Without line and column there is no position, and to_string() leaves out the ` at line` part.
  EXPECT_EQ(json::ReadError{"missing field `id`"}.to_string(), "missing field `id`");
  // The empty object lacks both `name` and `count`. The error names `name`, the first field listed
  // in `kSample`, although `count` would come first by key.
  auto as_result = json::read_value(nlohmann::json::object(), kSample).to_result();
  ASSERT_FALSE(as_result);
  EXPECT_EQ(as_result.error(), "missing field `name`");
}

}  // namespace
