/*
 * Turns an account key and a user id into 30 decimal digits through repeated SHA-512, and joins
 * two such strings into one spaced text. Both functions that take a pair sort it first, so two
 * devices reach the same text whichever side each one passes first.
 */
#include "venlox/engine/safety/safety_numbers.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::engine::safety {

namespace {

constexpr int kRounds = 5200;
constexpr std::size_t kChunks = 6;
constexpr std::size_t kChunkBytes = 5;

// Byte-wise order, a text that is a prefix of the other being the smaller.
bool sorts_first(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

std::string safety_number_digits(crypto::ByteView account_key, std::string_view user_id) {
  static constexpr std::uint8_t kVersion[2] = {0, 0};
  crypto::Hasher hasher(crypto::HashAlg::Sha512);
  hasher.update(kVersion);
  hasher.update(account_key);
  hasher.update(crypto::as_bytes(user_id));
  crypto::Bytes h = hasher.finish();
  // Counting starts at 1 because the hash above is the first of the 5200. The later rounds mix the
  // key in again, but not the user id.
  for (int round = 1; round < kRounds; ++round) {
    hasher.restart();
    hasher.update(h);
    hasher.update(account_key);
    h = hasher.finish();
  }
  std::string out;
  out.reserve(kChunks * kChunkBytes);
  // Six chunks use the first 30 of the 64 hash bytes, each read as a big-endian number below 2^40.
  // The remainder keeps its leading zeros: 1200042 gives 00042.
  for (std::size_t chunk = 0; chunk < kChunks; ++chunk) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kChunkBytes; ++i) value = (value << 8) | h[chunk * kChunkBytes + i];
    out += fmt::format("{:05}", value % 100000);
  }
  return out;
}

std::string combine_safety_number(std::string_view a, std::string_view b) {
  const bool b_first = sorts_first(b, a);
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(b_first ? b : a).append(b_first ? a : b);
  std::string out;
  // Two 30-digit inputs give twelve groups and eleven spaces. append stops at the end of the text,
  // so a shorter last group is kept.
  for (std::size_t at = 0; at < joined.size(); at += 5) {
    if (at != 0) out += ' ';
    out.append(joined, at, 5);
  }
  return out;
}

std::string safety_key_payload(crypto::ByteView a, crypto::ByteView b) {
  std::string first = api::hex_encode(a);
  std::string second = api::hex_encode(b);
  if (sorts_first(second, first)) std::swap(first, second);
  return fmt::format("venlox-key:v{}:{}:{}", 0, first, second);
}

}  // namespace venlox::engine::safety
