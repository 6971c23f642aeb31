#pragma once
// SHA-256 digests in the forms callers keep them: hexadecimal text and a fixed array.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace venlox::core {

// Each byte as two lowercase hexadecimal digits, the high nibble first.
std::string lowercase_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// The fixed-size form of a SHA-256 digest (always 32 bytes).
std::array<std::uint8_t, 32> digest_to_array32(std::span<const std::uint8_t> digest);

}  // namespace venlox::core
