#pragma once
// One step through stored text, for the link-preview and search-text readers alike.
#include <cstddef>
#include <string_view>

#include "venlox/text/utf8.hpp"

namespace venlox::core::db {

// The code point at s[i] (a byte that starts no well-formed sequence is itself); advances i past it.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t length = 1;
  const char32_t cp = text::decode_utf8_at(s, i, length);
  i += length;
  return cp;
}

}  // namespace venlox::core::db
