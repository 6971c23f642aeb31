#pragma once
// AES-256-GCM under one key for many messages: the key schedule is set up once, and each
// message is sealed or opened in place in the caller's buffer, so that bulk work over
// chunks neither allocates nor leaves plaintext in buffers the caller does not own.
#include <cstdint>
#include <memory>
#include <span>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

class Aes256GcmCipher {
 public:
  // InvalidLength unless `key` holds 32 bytes. The cipher keeps only the key schedule, so
  // the caller may wipe its key bytes once this returns.
  static Result<Aes256GcmCipher> create(ByteView key);

  Aes256GcmCipher(Aes256GcmCipher&&) noexcept;
  Aes256GcmCipher& operator=(Aes256GcmCipher&&) noexcept;
  ~Aes256GcmCipher();

  // Encrypts `text` in place and writes the 16-byte tag to `tag`.
  Result<void> seal_in_place(ByteView nonce, ByteView aad, std::span<std::uint8_t> text,
                             std::span<std::uint8_t, 16> tag);
  // Decrypts `text` in place when `tag` authenticates it; otherwise AeadDecryptionError and
  // `text` is overwritten with zeros.
  Result<void> open_in_place(ByteView nonce, ByteView aad, std::span<std::uint8_t> text,
                             std::span<const std::uint8_t, 16> tag);

 private:
  struct Context;
  explicit Aes256GcmCipher(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace venlox::crypto
