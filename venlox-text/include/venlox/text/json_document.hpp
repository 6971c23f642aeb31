#pragma once
// A JSON document as the strict reader leaves it: a flat tree that keeps every object entry in
// order, duplicates included, and where each value, key and entry began and ended in the text.
#include <cstdint>
#include <string>
#include <vector>

namespace venlox::text::json {

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct Node {
  Kind kind = Kind::null;
  std::uint32_t begin = 0;  // offset of the first byte
  std::uint32_t end = 0;    // offset just past the last byte
  std::uint32_t first = 0;  // string: pool offset; array: items offset; object: entries offset
  std::uint32_t count = 0;  // string: byte length; array/object: number of children
  union {
    bool boolean;
    std::uint64_t u64;
    std::int64_t i64;
    double f64;
  } number{.u64 = 0};
};

struct Entry {
  std::uint32_t key_first = 0;  // into the string pool
  std::uint32_t key_size = 0;
  std::uint32_t key_end = 0;    // offset just past the key's closing quote
  std::uint32_t value = 0;      // node index
  std::uint32_t key_begin = 0;  // offset of the key's opening quote
};

// Nodes in document order, the root first. Integers that fit stay integers (unsigned, or
// signed when negative); `-0`, fractions, exponents and larger integers are doubles.
struct Document {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> items;
  std::vector<Entry> entries;
  std::string pool;  // decoded string bytes
};

}  // namespace venlox::text::json
