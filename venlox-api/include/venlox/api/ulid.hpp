#pragma once
// ULIDs: a 48-bit Unix time in milliseconds followed by 80 random bits, written
// as 26 Crockford base32 symbols, most significant first. Texts sort like times.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "venlox/crypto/error.hpp"

namespace venlox::api {

inline constexpr std::size_t kUlidTextLength = 26;

// The text of the ULID made of these parts (only the low 48 bits of the time count).
std::string ulid_text(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random);

// A fresh ULID at the current real-time clock. Within one millisecond the random
// part of the previous ULID is incremented, so texts made by one process ascend.
crypto::Result<std::string> new_ulid();

// The 16 bytes of a ULID text: 26 symbols of the alphabet (either case), the first
// no greater than "7". Errors: "invalid length", "invalid character".
[[nodiscard]] std::expected<std::array<std::uint8_t, 16>, std::string> parse_ulid(std::string_view text);

// The millisecond time of a ULID text.
[[nodiscard]] std::expected<std::uint64_t, std::string> ulid_timestamp_ms(std::string_view text);

}  // namespace venlox::api
