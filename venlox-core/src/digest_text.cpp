/*
 * Writes bytes and SHA-256 digests as lowercase hex, and fits a digest into a 32-byte array.
 */
#include "venlox/core/digest_text.hpp"

#include "venlox/crypto/hash.hpp"

namespace venlox::core {

std::string lowercase_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0xAF gives digits[10] and digits[15], "af".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return lowercase_hex(crypto::hash(crypto::HashAlg::Sha256, bytes));
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::array<std::uint8_t, 32> digest_to_array32(std::span<const std::uint8_t> digest) {
  std::array<std::uint8_t, 32> out{};
  // A shorter digest leaves zeros at the end; a longer one is cut after 32 bytes.
  for (std::size_t i = 0; i < out.size() && i < digest.size(); ++i) out[i] = digest[i];
  return out;
}

}  // namespace venlox::core
