#pragma once
// UTF-8: well-formedness, one step through a text, code-point decoding and encoding, the lossy
// reading of bytes that may not be text, and Unicode white space. Well-formed means no overlong
// forms, no surrogates (U+D800 to U+DFFF) and nothing past U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace venlox::text {

// One step through UTF-8 text at s[i]: how long the sequence there is and whether it is well
// formed. An ill-formed sequence's length is its longest prefix that could still have begun a
// well-formed one (at least 1), the unit a lossy reader replaces with U+FFFD.
struct Utf8Step {
  std::size_t length = 0;
  bool valid = false;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// Length of the well-formed sequence starting at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);
// The offset of the first byte that starts no well-formed sequence, or none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// The code point at s[i] and its length; a byte that starts no well-formed sequence is
// returned as itself with length 1.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& length);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The bytes as UTF-8 text, each ill-formed sequence (as utf8_step measures it) replaced by
// one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// U+FFFD, the replacement character.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view s);

// The longest start of the text of at most `max_bytes` that ends on a character boundary, and
// the longest end of it of at most `max_bytes` that begins on one (a boundary is any byte that
// is no continuation byte, so ill-formed bytes are kept as they are).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
std::string_view utf8_suffix(std::string_view s, std::size_t max_bytes);

}  // namespace venlox::text
