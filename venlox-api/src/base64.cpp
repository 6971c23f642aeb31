#include <array>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"

namespace venlox::api {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotBase64 = 0xff;
constexpr char kPad = '=';

enum class Padding { required, refused };

constexpr std::array<std::uint8_t, 256> decode_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = decode_table(kStandard);
constexpr auto kUrlSafeTable = decode_table(kUrlSafe);

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t n = in[i] << 16;
  if (rest == 2) n |= in[i + 1] << 8;
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(3 - rest, kPad);
  return out;
}

Base64Error invalid_byte(std::size_t offset, std::uint8_t byte) {
  return {Base64Error::Kind::invalid_byte, offset, byte};
}

// Checks are made in the order a reader meets them: length first, then symbols
// from the start (a "=" is only padding in the third or fourth place of the last
// quad; anything after padding blames the first "="), then the padding rule,
// then the unused bits of the last symbol.
std::expected<ByteVector, Base64Error> decode(std::string_view text,
                                              const std::array<std::uint8_t, 256>& table,
                                              Padding padding) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (text.size() % 4 == 1) {
    const std::uint8_t last = byte_at(text.size() - 1);
    if (last != kPad && table[last] == kNotBase64) return std::unexpected(invalid_byte(text.size() - 1, last));
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_length});
  }
  ByteVector out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Whole quads of four symbols, none of them padding, go straight into the output, a quad at a
  // time (a sealed chunk is a mebibyte of them). The first quad that is not such (padding, a
  // symbol of no alphabet, a short last quad) and all after it meet the checks below as they
  // would have from the start: nothing is carried over from a whole quad.
  std::size_t whole = 0;
  out.resize(text.size() / 4 * 3);
  for (; whole + 4 <= text.size(); whole += 4) {
    const std::uint8_t a = table[byte_at(whole)];
    const std::uint8_t b = table[byte_at(whole + 1)];
    const std::uint8_t c = table[byte_at(whole + 2)];
    const std::uint8_t d = table[byte_at(whole + 3)];
    if (((a | b | c | d) & 0xC0) != 0) break;
    std::uint8_t* at = out.data() + whole / 4 * 3;
    at[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    at[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    at[2] = static_cast<std::uint8_t>((c << 6) | d);
  }
  out.resize(whole / 4 * 3);
  std::uint32_t acc = 0;
  std::size_t symbols = whole;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = whole; i < text.size(); ++i) {
    const std::uint8_t b = byte_at(i);
    if (b == kPad) {
      if (i % 4 < 2) return std::unexpected(invalid_byte(pads > 0 ? first_pad : i, kPad));
      if (pads++ == 0) first_pad = i;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_byte(first_pad, kPad));
    const std::uint8_t v = table[b];
    if (v == kNotBase64) return std::unexpected(invalid_byte(i, b));
    acc = (acc << 6) | v;
    if (++symbols % 4 == 0) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  if (padding == Padding::required && (symbols + pads) % 4 != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_padding});
  }
  if (padding == Padding::refused && pads > 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_padding});
  }
  const std::size_t tail = symbols % 4;  // 0, 2 or 3 here
  if (tail != 0) {
    const std::uint32_t unused_bits = tail == 2 ? 4 : 2;
    if ((acc & ((1u << unused_bits) - 1)) != 0) {
      const std::size_t last = symbols - 1;  // no padding precedes it
      return std::unexpected(Base64Error{Base64Error::Kind::invalid_last_symbol, last, byte_at(last)});
    }
    acc >>= unused_bits;
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

}  // namespace

std::string Base64Error::text() const {
  switch (kind) {
    case Kind::invalid_byte: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::invalid_length: return "Invalid input length.";
    case Kind::invalid_last_symbol: return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::invalid_padding: return "Invalid padding.";
  }
  return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, true); }
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::expected<ByteVector, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, Padding::required);
}
std::expected<ByteVector, Base64Error> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable, Padding::required);
}
std::expected<ByteVector, Base64Error> base64url_decode_unpadded(std::string_view text) {
  return decode(text, kUrlSafeTable, Padding::refused);
}

}  // namespace venlox::api
