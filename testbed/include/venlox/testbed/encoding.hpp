#pragma once
// Small text encodings the testbed writes into its JSON: hex digests, base64 bodies,
// RFC 3339 time stamps.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace venlox::testbed {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Standard alphabet with padding.
std::string to_base64(std::span<const std::uint8_t> bytes);
std::string to_base64(std::string_view bytes);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// "2025-01-31T12:34:56.789Z"
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
std::string to_lower_ascii(std::string_view text);

}  // namespace venlox::testbed
