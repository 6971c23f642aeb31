/*
 * Derives a secret of the requested length from a password and salt with Argon2id, by filling
 * libargon2's context and mapping its status code to a CryptoError.
 */
#include "venlox/crypto/argon2.hpp"

#include <argon2.h>

namespace venlox::crypto {

Result<SecretBytes> argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                             std::size_t output_length) {
  if (output_length > UINT32_MAX) return std::unexpected(CryptoError::InvalidLength);
  SecretBytes out(output_length);
  // Zeroing leaves the optional secret and associated data empty and the allocator callbacks null,
  // so libargon2 uses its own.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(output_length);
  // libargon2 only reads the password and salt; its struct fields are not const.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // One thread per lane. The lane count changes the output, the thread count only the speed.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return out;
  switch (rc) {
    case ARGON2_MEMORY_ALLOCATION_ERROR:
    case ARGON2_THREAD_FAIL:
      return std::unexpected(CryptoError::CryptoLibraryError);
    // The remaining codes are mostly parameters out of range, such as a salt under 8 bytes.
    default:
      return std::unexpected(CryptoError::InvalidLength);
  }
}

}  // namespace venlox::crypto
