#pragma once
// SipHash-2-4, the keyed short-input hash: fast enough for hash tables, and with a key
// nobody else knows, a peer cannot choose entries that all land in one bucket.
#include <array>
#include <cstdint>
#include <span>

namespace venlox::crypto {

using ShortHashKey = std::array<std::uint8_t, 16>;

// A fresh key from the secure random source.
ShortHashKey random_short_hash_key();

// The 64-bit hash of `data` under `key` (the 8 output bytes read little-endian).
std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> data);

// SipHash-1-3 (one compression round, three finalization rounds) with the all-zero key: not
// a secret hash but a fixed, fast name for a value, the same in every run and on every
// machine (the 8 output bytes read little-endian).
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data);

}  // namespace venlox::crypto
