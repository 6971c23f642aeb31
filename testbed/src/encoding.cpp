/*
 * Gives the testbed hex, base64, UTF-8 and timestamp helpers as thin wrappers over the shared
 * libraries, with ASCII lowercasing written out by hand.
 */
#include "venlox/testbed/encoding.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::testbed {

std::string to_hex(std::span<const std::uint8_t> bytes) { return api::hex_encode(bytes); }

std::string to_base64(std::span<const std::uint8_t> bytes) { return api::base64_encode(bytes); }

std::string to_base64(std::string_view bytes) {
  return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::string_view text) { return text::is_valid_utf8(text); }

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  return api::format_log_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(when));
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
    // through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace venlox::testbed
