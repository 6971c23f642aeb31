#pragma once
// The Range header of a media request, read the way media elements send it: one range of
// "bytes=first-last", "bytes=first-" or the suffix "bytes=-count". Several ranges, other
// units and anything malformed fall back to the whole file; ranges that lie past the end
// cannot be satisfied.
#include <cstdint>
#include <string_view>

namespace venlox::core {

struct ByteRange {
  enum class Kind { absent, unsatisfiable, range };
  Kind kind = Kind::absent;
  // Inclusive plaintext positions, for Kind::range.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

ByteRange parse_byte_range(std::string_view value, std::uint64_t size);

}  // namespace venlox::core
