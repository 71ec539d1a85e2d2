// Static perfect-hash maps: keys are hashed with keyed SipHash-1-3 (128-bit
// result) and sent to their slot through one displacement pair per bucket.
// The build-time generator and the run-time lookup share these functions, so
// a table generated once is always read back the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace zv {

struct SipHash128 {
  std::uint64_t h1 = 0;  // first (lower) half
  std::uint64_t h2 = 0;  // second (upper) half
};

// SipHash-1-3 with the 128-bit output, keyed with (k0, k1), over the bytes alone.
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

namespace phf {

using Displacement = std::pair<std::uint32_t, std::uint32_t>;  // (d1, d2)

struct Hashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

Hashes hash(std::string_view key, std::uint64_t hash_key);

inline std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1,
                              std::uint32_t d2) {
  return d2 + f1 * d1 + f2;  // wraps in 32 bits on purpose
}

// The slot a key would occupy; nullopt for an empty map.
std::optional<std::size_t> slot(std::string_view key, std::uint64_t hash_key,
                                std::span<const Displacement> disps, std::size_t entries);

// A constant map whose entries sit in slot order.
template <class V>
struct Map {
  std::uint64_t key = 0;
  std::span<const Displacement> disps;
  std::span<const std::pair<std::string_view, V>> entries;

  const V* get(std::string_view k) const {
    auto at = slot(k, key, disps, entries.size());
    if (!at || entries[*at].first != k) return nullptr;
    return &entries[*at].second;
  }
};

}  // namespace phf
}  // namespace zv
