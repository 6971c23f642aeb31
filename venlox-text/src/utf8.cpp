/*
 * Checks, decodes, encodes, repairs and trims UTF-8. utf8_step judges the sequence at one offset,
 * and validation, decoding and lossy repair all advance by the length it reports. The prefix and
 * suffix cuts look only at continuation bits and do not validate.
 */
#include "venlox/text/utf8.hpp"

#include "venlox/text/byte_scan.hpp"

namespace venlox::text {

// Needs i < s.size(). For an ill-formed sequence the length covers the bytes that were still
// acceptable, at least one, so callers always move on: E2 80 before a quote gives {2, false}.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    const unsigned char c = byte(i + k);
    // Only the second byte has a narrowed range; later ones may be anything from 0x80 to 0xBF.
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
  }
  return {k, k == length};
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const Utf8Step step = utf8_step(s, i);
  return step.valid ? step.length : 0;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  // ASCII runs are skipped in bulk, so utf8_step is called only where a byte of 0x80 or more
  // stands.
  for (std::size_t i = end_of_ascii_run(s, 0); i < s.size(); i = end_of_ascii_run(s, i)) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  length = utf8_sequence_length(s, i);
  // Covers ASCII and ill-formed input alike: the latter yields the byte's own value and a length
  // of 1.
  if (length <= 1) {
    length = 1;
    return c;
  }
  char32_t cp = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Expects a code point that UTF-8 may carry and does not check it. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    // One replacement character stands for a whole ill-formed step, not for each byte, so a
    // cut-off E2 80 gives one.
    if (step.valid) out.append(bytes.substr(i, step.length));
    else out.append(kReplacementCharacter);
    i += step.length;
  }
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
  // Characters vary in length, so the end is found by walking forward. White space between words
  // is kept, and text of nothing else leaves end equal to start, an empty view.
  std::size_t end = start;  // just past the last character that is not white space
  for (std::size_t i = start; i < s.size();) {
    std::size_t len;
    const bool ws = is_unicode_white_space(decode_utf8_at(s, i, len));
    i += len;
    if (!ws) end = i;
  }
  return s.substr(start, end - start);
}

namespace {
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out. While it continues a character, the cut moves back to that
  // character's start: two-byte C3 A9 with max_bytes 1 gives an empty prefix.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation_byte(s[end])) --end;
  return s.substr(0, end);
}

std::string_view utf8_suffix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The mirror image moves forward, so the result may be shorter than max_bytes but does not begin
  // with a continuation byte.
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation_byte(s[start])) ++start;
  return s.substr(start);
}

}  // namespace venlox::text
