#pragma once
// The secure random source (the operating system's generator, through OpenSSL).
#include <cstdint>
#include <span>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

// Fills the buffer; InsufficientRandomness when the source fails.
Result<void> random_fill(std::span<std::uint8_t> out);

// A fresh random byte string of `n` bytes.
Result<Bytes> random_bytes(std::size_t n);

// A fresh random secret of `n` bytes.
Result<SecretBytes> random_secret(std::size_t n);

}  // namespace venlox::crypto
