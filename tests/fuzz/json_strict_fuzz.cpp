// Strict JSON: the value parser and the record reader on any text.
#include <optional>
#include <string>
#include <vector>

#include "base/json_strict.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

namespace json = zv::json;

struct Place {
  std::string city;
  std::int32_t zip = 0;
  bool operator==(const Place&) const = default;
};

struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<Place> place;
  std::vector<std::string> tags;
  std::optional<double> ratio;
  bool operator==(const Sample&) const = default;
};

const json::Record<Place> kPlace =
    json::Record<Place>("Place").field("city", &Place::city).field("zip", &Place::zip);

const json::Record<Sample> kSample = json::Record<Sample>("Sample")
                                         .field("name", &Sample::name)
                                         .field("count", &Sample::count)
                                         .field("place", &Sample::place, kPlace)
                                         .defaulted("tags", &Sample::tags)
                                         .defaulted("ratio", &Sample::ratio);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zv::fuzz::text_of(data, size);

  auto value = json::parse(text);
  if (value) {
    // What the parser accepts it can write out and read back unchanged.
    auto again = json::parse(value->dump());
    ZV_FUZZ_CHECK(again.ok());
    ZV_FUZZ_CHECK(*again == *value);
  } else {
    (void)value.error();
  }

  auto strict = json::read(text, kSample);
  auto last = json::read(text, kSample, {.duplicates = json::Duplicates::KeepLast});
  if (strict) {
    // Refusing repeated keys is the stricter policy: what it reads, the other
    // reads alike.
    ZV_FUZZ_CHECK(last.ok());
    ZV_FUZZ_CHECK(*last == *strict);
  } else {
    ZV_FUZZ_CHECK(!strict.failure().message.empty());
  }
  if (value) (void)json::read_value(*value, kSample);
  return 0;
}
