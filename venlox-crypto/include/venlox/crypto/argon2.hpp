#pragma once
// Argon2id (version 0x13) password hashing with explicit cost parameters.
#include <cstddef>
#include <cstdint>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

struct Argon2idParams {
  std::uint32_t memory_kib = 0;  // at least 8 * lanes
  std::uint32_t passes = 0;      // at least 1
  std::uint32_t lanes = 0;       // at least 1
};

// `output_length` bytes derived from the password. InvalidLength for parameters
// libargon2 refuses (too little memory, no passes, salt under 8 bytes, output under 4).
Result<SecretBytes> argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                             std::size_t output_length);

}  // namespace venlox::crypto
