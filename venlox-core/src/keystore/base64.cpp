/*
 * Turns bytes into padded base64 text and back, working on groups of three bytes and four
 * characters packed in a 24-bit number. The decoder accepts one spelling per byte sequence and
 * reports the offending character with its offset.
 */
#include "base64.hpp"

#include <fmt/core.h>

namespace venlox::core::keystore::detail {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(venlox::crypto::ByteView bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The first byte fills the top of the 24 bits, and missing bytes stay zero. The single byte
    // 0x4D becomes 0x4D0000, whose top sextets are 19 and 16, giving "TQ==".
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::expected<venlox::crypto::SecretBytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  // Sized for the unpadded case, then cut to the real length at the end.
  venlox::crypto::SecretBytes out(text.size() / 4 * 3);
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere "=" has no value
      // and fails below.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int d = value_of(c);
      // A letter after padding is refused too, as in "TQ=A" at offset 3.
      if (d < 0 || pad > 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(c)), i + k));
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits under the padding must be zero for the text to be canonical.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<int>(static_cast<unsigned char>(text[i + 3 - pad])), i + 3 - pad));
    // "TR==" never gets here: it packs to 0x4D1000, whose low 16 bits are not zero.
    out[len++] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) out[len++] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) out[len++] = static_cast<std::uint8_t>(v);
  }
  out.truncate(len);
  return out;
}

}  // namespace venlox::core::keystore::detail
