/*
 * Turns bytes=first-last, bytes=first- or bytes=-count into inclusive offsets inside a body of the
 * given size. For a non-empty body, a value that does not parse or lists several ranges counts as
 * absent, and one that selects nothing is unsatisfiable.
 */
#include "venlox/core/media_server/byte_range.hpp"

#include <algorithm>
#include <optional>

namespace venlox::core {

namespace {

// An unsigned decimal with an optional leading '+'; none for anything else or overflow.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: at
    // 1844674407370955161 a next digit of 5 still fits and 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

constexpr ByteRange kAbsent{};
constexpr ByteRange kUnsatisfiable{ByteRange::Kind::unsatisfiable, 0, 0};

}  // namespace

ByteRange parse_byte_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (value.size() <= prefix.size() || !value.starts_with(prefix)) return kAbsent;
  const std::string_view rest = value.substr(prefix.size());
  if (rest.find(',') != std::string_view::npos) return kAbsent;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return kAbsent;
  // Comes before the positions are parsed, so size - 1 below cannot wrap; for an empty body even
  // bytes=x- is unsatisfiable, not absent.
  if (size == 0) return kUnsatisfiable;
  const std::string_view start = rest.substr(0, dash);
  const std::string_view end = rest.substr(dash + 1);
  if (!start.empty()) {
    const auto first = parse_position(start);
    if (!first) return kAbsent;
    std::uint64_t last = size - 1;
    if (!end.empty()) {
      const auto parsed = parse_position(end);
      if (!parsed) return kAbsent;
      last = *parsed;
    }
    if (*first > size - 1 || last < *first) return kUnsatisfiable;
    return {ByteRange::Kind::range, *first, std::min(last, size - 1)};
  }
  if (end.empty()) return kAbsent;
  const auto count = parse_position(end);
  if (!count) return kAbsent;
  if (*count == 0) return kUnsatisfiable;
  // With size 1000, bytes=-200 gives 800 to 999 and bytes=-5000 gives 0 to 999.
  return {ByteRange::Kind::range, *count < size ? size - *count : 0, size - 1};
}

}  // namespace venlox::core
