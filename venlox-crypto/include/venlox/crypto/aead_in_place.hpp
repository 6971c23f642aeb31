#pragma once
// AES-256-GCM over a caller's buffer, in place: the key schedule is built once and serves
// any number of seals and opens (one at a time: an object is not shared between threads).
// Large objects are sealed chunk by chunk without a second copy of their bytes; a seal may
// also write into another buffer instead of over its input.
#include <cstdint>
#include <memory>
#include <span>

#include "venlox/crypto/aead.hpp"

namespace venlox::crypto {

class AesGcmInPlace {
 public:
  // InvalidLength for a key that is not 32 bytes.
  static Result<AesGcmInPlace> create(ByteView key);
  AesGcmInPlace(AesGcmInPlace&&) noexcept;
  AesGcmInPlace& operator=(AesGcmInPlace&&) noexcept;
  ~AesGcmInPlace();

  // Encrypts `text` in place and writes its 16-byte tag into `tag`.
  Result<void> seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> text, std::span<std::uint8_t> tag) const;
  // Encrypts `text` into `out` (as long as `text`, not overlapping it unless it is `text`) in
  // the same pass that reads it, for a caller whose plaintext must stay as it is.
  Result<void> seal_to(ByteView nonce, ByteView aad, ByteView text, std::span<std::uint8_t> out,
                       std::span<std::uint8_t> tag) const;
  // Decrypts `text` in place when `tag` authenticates it; otherwise AeadDecryptionError and
  // `text` is overwritten with zeros, so no unauthenticated plaintext is left behind.
  Result<void> open(ByteView nonce, ByteView aad, std::span<std::uint8_t> text, ByteView tag) const;

 private:
  struct Context;
  explicit AesGcmInPlace(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace venlox::crypto
