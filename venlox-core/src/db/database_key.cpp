#include "venlox/core/db/database_key.hpp"

namespace venlox::core::db {

venlox::crypto::SecretBytes database_key_text(venlox::crypto::ByteView key) {
  static constexpr char kHex[] = "0123456789abcdef";
  venlox::crypto::SecretBytes text(3 + key.size() * 2);
  text[0] = 'x';
  text[1] = '\'';
  for (std::size_t i = 0; i < key.size(); ++i) {
    text[2 + 2 * i] = static_cast<std::uint8_t>(kHex[key[i] >> 4]);
    text[3 + 2 * i] = static_cast<std::uint8_t>(kHex[key[i] & 15]);
  }
  text[text.size() - 1] = '\'';
  return text;
}

std::unique_lock<std::mutex> hold_cipher_defaults() {
  // The defaults are one setting of the whole process (a library global), so their guard is
  // one too.
  static std::mutex cipher_defaults;
  return std::unique_lock<std::mutex>(cipher_defaults);
}

}  // namespace venlox::core::db
