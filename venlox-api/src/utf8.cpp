/*
 * Checks and decodes UTF-8 one character at a time, and trims Unicode white space from both ends
 * of a text. utf8_sequence_length holds the byte rules, and the validator and the decoder both
 * step by its answer. On malformed bytes the validator fails, while decoding and trimming go on
 * one byte at a time.
 */
#include "venlox/api/utf8.hpp"

namespace venlox::api {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // Bounds for the second byte. E0 and F0 raise the lower one to refuse overlong forms, ED lowers
  // the upper one to refuse surrogates, and F4 does so to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  length = utf8_sequence_length(s, i);
  if (length <= 1) {
    // A malformed byte counts as one long, so a caller's loop still moves forward.
    length = 1;
    return c;
  }
  char32_t cp = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    if (!is_unicode_white_space(decode_utf8_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = start;  // just past the last character that is not white space
  // Scans forwards because a character's length is known from its first byte; white space between
  // words stays, as a later character moves end past it.
  for (std::size_t i = start; i < s.size();) {
    std::size_t len;
    const bool ws = is_unicode_white_space(decode_utf8_at(s, i, len));
    i += len;
    if (!ws) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace venlox::api
