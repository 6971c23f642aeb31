#pragma once
// UTF-8 well-formedness, code-point decoding and Unicode white space, shared by the JSON
// layer, the wire values and the log sanitiser.
#include <cstddef>
#include <string_view>

namespace venlox::api {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The code point at s[i] and its length; a byte that starts no well-formed sequence is
// returned as itself with length 1.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& length);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace venlox::api
