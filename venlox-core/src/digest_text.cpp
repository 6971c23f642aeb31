#include "venlox/core/digest_text.hpp"

#include "venlox/crypto/hash.hpp"

namespace venlox::core {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, bytes);
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::array<std::uint8_t, 32> digest_to_array32(std::span<const std::uint8_t> digest) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && i < digest.size(); ++i) out[i] = digest[i];
  return out;
}

}  // namespace venlox::core
