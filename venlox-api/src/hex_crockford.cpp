/*
 * Turns bytes into lowercase hex or Crockford base 32 text and back. Both decoders take either
 * letter case and refuse characters outside their alphabet. The base 32 pair moves bits through a
 * small accumulator, most significant first, and the decoder also refuses lengths and padding bits
 * the encoder would not produce.
 */
#include "venlox/api/codec.hpp"

#include <fmt/format.h>

namespace venlox::api {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::string HexError::text() const {
  if (kind == Kind::odd_length) return "Odd number of digits";
  return fmt::format("Invalid character '{}' at position {}", character, position);
}

std::expected<ByteVector, HexError> hex_decode_located(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{});
  ByteVector out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    // The high digit is checked before the low one, so the position reported is that of the first
    // bad character in the text.
    if (hi < 0) return std::unexpected(HexError{HexError::Kind::invalid_character, i, text[i]});
    const int lo = hex_value(text[i + 1]);
    if (lo < 0) return std::unexpected(HexError{HexError::Kind::invalid_character, i + 1, text[i + 1]});
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::expected<ByteVector, std::string> hex_decode(std::string_view text) {
  auto bytes = hex_decode_located(text);
  if (bytes) return std::move(*bytes);
  return std::unexpected(std::string(bytes.error().kind == HexError::Kind::odd_length ? "odd number of hex digits"
                                                                                        : "invalid hex digit"));
}

int crockford_symbol_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  const auto at = kCrockford.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string crockford_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    // Old bits fall off the top of acc harmlessly: at most 4 are still pending here, so 12 matter
    // after the shift.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kCrockford[(acc >> bits) & 31];
    }
  }
  // Leftover bits are padded with zeros on the right. The byte 0xff gives 11111 and then 111
  // padded to 11100, which is "ZW".
  if (bits > 0) out += kCrockford[(acc << (5 - bits)) & 31];
  return out;
}

std::expected<ByteVector, std::string> crockford_decode(std::string_view text) {
  // Lengths 1, 3 and 6 (mod 8) leave whole symbols no byte needs.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::unexpected(std::string("invalid length"));
  ByteVector out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = crockford_symbol_value(c);
    if (v < 0) return std::unexpected(std::string("invalid character"));
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Only zero padding is accepted, so one byte string has no second spelling through these bits:
  // "ZW" decodes to 0xff, while "ZX" leaves the bits 01 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("non-zero padding bits"));
  return out;
}

}  // namespace venlox::api
