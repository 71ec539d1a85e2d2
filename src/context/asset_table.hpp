// The built front end, compiled in as brotli-compressed files in a static
// perfect-hash map, with the script hashes the pages' policy needs, and the
// rules by which the shell serves them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/phf.hpp"

namespace vorlix::context {

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view value;  // "'sha256-…'"
  bool operator==(const CspHash&) const = default;
};

using AssetBytes = std::span<const std::uint8_t>;

// All parts point into constant data; copying the table copies views only.
struct AssetTable {
  zv::phf::Map<AssetBytes> files;  // asset key ("/index.html") -> brotli stream
  std::span<const CspHash> global_script_hashes;
  zv::phf::Map<std::span<const CspHash>> page_script_hashes;  // page key -> inline script hashes
};

// The table generated from the front end at build time.
AssetTable embedded_asset_table();

// What the shell sends back for one request of its application-internal
// origin (status 200; the shell's response takes these fields as they are).
struct ServedAsset {
  std::string key;  // the asset key that was served
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the file's bytes
};

// How the shell reads the table: nothing is decoded ahead of time or cached.
class AssetLookup {
 public:
  explicit AssetLookup(AssetTable table) : table_(table) {}

  // Decompressed bytes of one file, or nullopt when the key is unknown or its
  // stream does not decode.
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const;

  // Every entry in table order, with its compressed bytes.
  std::vector<std::pair<std::string_view, AssetBytes>> iter_assets() const;

  // The global script hashes followed by the page's own.
  std::vector<CspHash> page_csp_hashes(std::string_view page_key) const;

  // Answers a request path at the application-internal origin, as it appears
  // in the address (no query or fragment, not yet percent-decoded): the file,
  // a fallback page, or nullopt (404) when nothing fits. Pages carry the
  // Content-Security-Policy header.
  std::optional<ServedAsset> serve(std::string_view path) const;

  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_;
};

// The policy text with hashes added: script hashes to script-src, style
// hashes to style-src; a directive that gets hashes gains 'self' first when
// it lacks it.
std::string compose_csp(std::string_view policy, std::span<const CspHash> hashes);

// Steps that turn a request path into the name looked up: one trailing "/"
// dropped, percent-decoding, UTF-8 with replacement, one leading "/" dropped,
// empty becoming "index.html".
std::string request_asset_name(std::string_view path);

// Content type by the file's kind.
std::string_view content_type_for(std::string_view key);

// Brotli-decodes a complete stream; nullopt when it does not decode.
std::optional<std::vector<std::uint8_t>> brotli_decode(AssetBytes stream);

}  // namespace vorlix::context
