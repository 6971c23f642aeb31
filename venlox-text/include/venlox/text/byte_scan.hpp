#pragma once
// Word-at-a-time scans over text: the long runs of plain ASCII that make up most JSON (message
// bodies, ids, times) are skipped eight bytes at a step, and only a word that may hold a byte
// of interest is looked at byte by byte. Each test below is exact about whether a word holds
// such a byte, so a scan finds the same first byte a byte-by-byte loop finds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace venlox::text {

namespace byte_scan_detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}
// Some byte of the word is zero.
constexpr bool has_zero_byte(std::uint64_t word) { return ((word - kOnes) & ~word & kHighBits) != 0; }
// Some byte of the word is below n (n at most 128).
constexpr bool has_byte_below(std::uint64_t word, std::uint8_t n) {
  return ((word - kOnes * n) & ~word & kHighBits) != 0;
}
constexpr bool has_byte(std::uint64_t word, char c) {
  return has_zero_byte(word ^ (kOnes * static_cast<std::uint8_t>(c)));
}

}  // namespace byte_scan_detail

// The first offset from `from` on whose byte a JSON string cannot stand for itself (a quote, a
// backslash or a control character below 0x20), or s.size() when there is none.
inline std::size_t end_of_plain_json_run(std::string_view s, std::size_t from) {
  using namespace byte_scan_detail;
  std::size_t i = from;
  while (i + 8 <= s.size()) {
    const std::uint64_t word = load_word(s.data() + i);
    if (has_byte_below(word, 0x20) || has_byte(word, '"') || has_byte(word, '\\')) break;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

// The first offset from `from` whose byte is not ASCII (0x80 or above), or s.size().
inline std::size_t end_of_ascii_run(std::string_view s, std::size_t from) {
  using namespace byte_scan_detail;
  std::size_t i = from;
  while (i + 8 <= s.size() && (load_word(s.data() + i) & kHighBits) == 0) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace venlox::text
