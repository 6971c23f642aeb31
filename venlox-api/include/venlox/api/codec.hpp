#pragma once
// Text codecs for bytes: base64 (standard and URL-safe), lowercase hexadecimal
// and Crockford base32. Decoders are strict so that every byte string has exactly
// one accepted text; the base64 error texts are the ones the rest of the system
// prints after "base64 decode: ".
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::api {

using ByteVector = std::vector<std::uint8_t>;

struct Base64Error {
  enum class Kind { invalid_byte, invalid_length, invalid_last_symbol, invalid_padding };
  Kind kind = Kind::invalid_length;
  std::size_t offset = 0;   // invalid_byte / invalid_last_symbol
  std::uint8_t byte = 0;    // invalid_byte / invalid_last_symbol

  // "Invalid symbol 61, offset 2.", "Invalid input length.", "Invalid last symbol
  // 66, offset 3.", "Invalid padding."
  std::string text() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Standard alphabet ("+/"), always padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Padding required and canonical.
[[nodiscard]] std::expected<ByteVector, Base64Error> base64_decode(std::string_view text);

// URL-safe alphabet ("-_").
std::string base64url_encode(std::span<const std::uint8_t> bytes);           // padded
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);
// Decoding with padding required, and with padding refused.
[[nodiscard]] std::expected<ByteVector, Base64Error> base64url_decode(std::string_view text);
[[nodiscard]] std::expected<ByteVector, Base64Error> base64url_decode_unpadded(std::string_view text);

// Where a hexadecimal text stops being one: an odd count of digits, or the first character
// that is no digit.
struct HexError {
  enum class Kind { odd_length, invalid_character };
  Kind kind = Kind::odd_length;
  std::size_t position = 0;  // invalid_character
  char character = 0;        // invalid_character

  // "Odd number of digits", "Invalid character 'g' at position 3": the log verifier's texts.
  std::string text() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// Lowercase; decoding accepts either case and refuses odd lengths and non-digits, the first
// with the short texts "odd number of hex digits" and "invalid hex digit", the second with
// where the text fails.
std::string hex_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<ByteVector, std::string> hex_decode(std::string_view text);
[[nodiscard]] std::expected<ByteVector, HexError> hex_decode_located(std::string_view text);

// Crockford base32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), bits taken most
// significant first, the last symbol padded with zero bits.
std::string crockford_encode(std::span<const std::uint8_t> bytes);
// Case-insensitive; "I" and "L" read as "1", "O" as "0". Refuses other symbols,
// lengths that cannot come from whole bytes, and non-zero padding bits.
[[nodiscard]] std::expected<ByteVector, std::string> crockford_decode(std::string_view text);
// The 5-bit value of one symbol under the same aliases, or -1.
int crockford_symbol_value(char c);

}  // namespace venlox::api
