/*
 * Converts between raw bytes and the percent-escaped text of URLs and form queries. A single pass,
 * decode, serves both decoders: percent_decode leaves '+' and ill-formed UTF-8 alone, while
 * form_decode reads '+' as a blank and repairs the result into valid UTF-8. form_pairs cuts a
 * query into pieces first and decodes each name and value afterwards.
 */
#include "venlox/text/form_encoding.hpp"

#include <algorithm>

#include "venlox/text/hex_digit.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::text {

namespace {

std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // With the flag off, '+' falls through to the last branch and is copied. A '%' without two hex
    // digits after it is copied too, so "%4" stays "%4".
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved || also_kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) { return decode(text, false); }

// Repair has to follow decoding, because "%C3%A9" yields its two bytes one escape at a time.
std::string form_decode(std::string_view text) { return utf8_lossy(decode(text, true)); }

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // Splitting before decoding keeps an escaped '=' inside the name: "a%3Db=c=d" gives "a=b"
      // and "c=d".
      const std::size_t equals = pair.find('=');
      out.emplace_back(form_decode(pair.substr(0, equals)),
                       equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace venlox::text
