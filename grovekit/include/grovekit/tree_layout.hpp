#pragma once
// The compact binary layout the ratchet tree is stored in: a zero byte and the layout
// number 1, then the tree's records with LEB128 integers, counted sequences, one-byte
// option and variant tags. Never sent anywhere; only the group's own rows hold it.
#include <cstdint>
#include <string>

#include "grovekit/ratchet_tree.hpp"

namespace grovekit {

inline constexpr std::uint8_t kTreeLayoutVersion = 1;

Bytes encode_tree(const TreeSync& tree);

struct TreeLayoutError {
  enum class Kind : std::uint8_t { BinaryEncoding, UnknownLayout, TrailingBytes } kind;
  std::uint64_t value = 0;  // the layout byte found, or the count of bytes left over
};
// Reads a value whose first byte is 0x00.
std::expected<TreeSync, TreeLayoutError> decode_tree(ByteView stored);

}  // namespace grovekit
