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

}  // namespace venlox::crypto
