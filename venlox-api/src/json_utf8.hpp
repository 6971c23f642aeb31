#pragma once
// UTF-8 well-formedness, shared by the JSON reader and writer.
#include <cstddef>
#include <string_view>

namespace venlox::api::json_detail {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when there is
// none (overlong forms, surrogates and values past U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace venlox::api::json_detail
