#pragma once
// The Unicode character classes and case mapping that text rules of messages rely on
// (markup delimiters, mentions), the same on every platform the program runs on.
#include <string>
#include <string_view>

namespace venlox::core {

// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// A code point that is an emoji by itself (a pictograph, a symbol with an emoji form), the one
// table both reactions and search take emoji from.
bool is_emoji_pictograph(char32_t c);
// The base of a keycap emoji ("1" in 1 U+FE0F U+20E3): # * and the ASCII digits.
inline bool is_keycap_base(char32_t c) { return c == U'#' || c == U'*' || (c >= U'0' && c <= U'9'); }
// What else an emoji sequence is made of: the joiner, the keycap, the presentation selectors and
// the tag characters of subdivision flags (skin tones are pictographs of their own).
inline bool is_emoji_sequence_mark(char32_t c) {
  return c == 0x200D || c == 0x20E3 || c == 0xFE0E || c == 0xFE0F || (c >= 0xE0020 && c <= 0xE007F);
}

// Full Unicode lower-casing, independent of any locale (a final sigma included).
std::string to_lower_full(std::string_view utf8);

}  // namespace venlox::core

namespace venlox::core {

// Full Unicode upper-casing, independent of any locale (one character may become several:
// "ß" gives "SS").
std::string to_upper_full(std::string_view utf8);

}  // namespace venlox::core
