/*
 * Computes a keyed SipHash-1-3 with a 128-bit result and turns it into a slot of a perfect-hash
 * table. The input is absorbed in 8-byte words, then each half of the result is drawn from the
 * same running state. Part of the hash picks a displacement pair, which mixes with the rest to
 * give the slot. Changing any step here would misplace the keys of tables already generated.
 */
#include "base/phf.hpp"

#include <bit>

namespace zv {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }

  // The halves must be drawn in order, 0xee then 0xdd, since the second continues from the state
  // the first left.
  std::uint64_t finish_half(std::uint8_t marker) {
    if (marker == 0xee)
      v2 ^= 0xee;
    else
      v1 ^= 0xdd;
    round();  // three finalisation rounds
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Assembles bytes by shifting, so the result is the same on any host byte order: 34 12 gives
// 0x1234. n must not exceed 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{p[i]} << (8 * i);
  return out;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(data.data() + i, 8));
  std::uint64_t last = load_le(data.data() + full, data.size() - full);
  // The tail has at most 7 bytes, leaving the top byte for the length modulo 256. For 11 bytes, 3
  // remain and the top byte is 0x0b.
  last |= std::uint64_t(data.size() & 0xff) << 56;
  s.compress(last);
  SipHash128 out;
  out.h1 = s.finish_half(0xee);
  out.h2 = s.finish_half(0xdd);
  return out;
}

namespace phf {

Hashes hash(std::string_view key, std::uint64_t hash_key) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  SipHash128 h = siphash13_128(0, hash_key, bytes);
  return Hashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                static_cast<std::uint32_t>(h.h2)};
}

std::optional<std::size_t> slot(std::string_view key, std::uint64_t hash_key,
                                std::span<const Displacement> disps, std::size_t entries) {
  if (entries == 0 || disps.empty()) return std::nullopt;
  Hashes h = hash(key, hash_key);
  auto [d1, d2] = disps[h.g % disps.size()];
  // Any key gets a slot, even one not in the table, so the caller must compare the stored key.
  // With f1 = 3, f2 = 5, d1 = 2, d2 = 4 and 10 entries: 4 + 6 + 5 = 15, slot 5.
  return displace(h.f1, h.f2, d1, d2) % entries;
}

}  // namespace phf
}  // namespace zv
