#pragma once
// The one error type of the primitives. Its kinds are the crypto provider's
// failure kinds that the MLS library reports by name, so they pass through unchanged.
#include <cstdint>
#include <expected>
#include <string_view>

#include "venlox/crypto/outcome.hpp"

namespace venlox::crypto {

enum class CryptoError : std::uint8_t {
  CryptoLibraryError,
  AeadDecryptionError,
  HpkeDecryptionError,
  HpkeEncryptionError,
  UnsupportedSignatureScheme,
  KdfLabelTooLarge,
  KdfSerializationError,
  HkdfOutputLengthInvalid,
  InsufficientRandomness,
  InvalidSignature,
  UnsupportedAeadAlgorithm,
  UnsupportedKdf,
  InvalidLength,
  UnsupportedHashAlgorithm,
  SignatureEncodingError,
  SignatureDecodingError,
  SenderSetupError,
  ReceiverSetupError,
  ExporterError,
  UnsupportedCiphersuite,
  TlsSerializationError,
  TooMuchData,
  SigningError,
  InvalidPublicKey,
};

// The kind's name, which is its text form wherever it is shown.
std::string_view crypto_error_name(CryptoError e);

template <class T>
using Result = Outcome<T, CryptoError>;

}  // namespace venlox::crypto
