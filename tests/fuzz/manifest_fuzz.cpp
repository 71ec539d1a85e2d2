// The updater's release manifest.
#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "shell/plugins/updater.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = zv::fuzz::text_of(data, size);
  auto manifest = zv::shell::plugins::read_release_manifest(in);
  if (!manifest) {
    ZV_FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  ZV_FUZZ_CHECK(zv::parse_semver(manifest->version).ok());
  // What was read, written back as a manifest, reads the same.
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : manifest->platforms)
    platforms[name] = {{"url", entry.url}, {"signature", entry.signature}};
  nlohmann::ordered_json out = {{"version", manifest->version}, {"platforms", platforms}};
  if (manifest->notes) out["notes"] = *manifest->notes;
  if (manifest->pub_date) out["pub_date"] = *manifest->pub_date;
  std::string text;
  try {
    text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return 0;  // a text that is not UTF-8 cannot be written back as it was
  }
  auto again = zv::shell::plugins::read_release_manifest(text);
  ZV_FUZZ_CHECK(again.ok());
  ZV_FUZZ_CHECK(again->version == manifest->version && again->notes == manifest->notes &&
                again->pub_date == manifest->pub_date &&
                again->platforms.size() == manifest->platforms.size());
  return 0;
}
