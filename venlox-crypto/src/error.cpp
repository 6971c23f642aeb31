/*
 * Maps an error code to its name by using the enum's numeric value as a table index.
 */
#include "venlox/crypto/error.hpp"

#include <array>

namespace venlox::crypto {

std::string_view crypto_error_name(CryptoError e) {
  // Entry order must follow the enumerator values: 0 gives "CryptoLibraryError" and 12 gives
  // "InvalidLength". The lookup has no bounds check, so a new enumerator needs its name here and a
  // larger array size.
  static constexpr std::array<std::string_view, 24> names = {
      "CryptoLibraryError",     "AeadDecryptionError",     "HpkeDecryptionError",    "HpkeEncryptionError",
      "UnsupportedSignatureScheme", "KdfLabelTooLarge",    "KdfSerializationError",  "HkdfOutputLengthInvalid",
      "InsufficientRandomness", "InvalidSignature",        "UnsupportedAeadAlgorithm", "UnsupportedKdf",
      "InvalidLength",          "UnsupportedHashAlgorithm", "SignatureEncodingError", "SignatureDecodingError",
      "SenderSetupError",       "ReceiverSetupError",      "ExporterError",          "UnsupportedCiphersuite",
      "TlsSerializationError",  "TooMuchData",             "SigningError",           "InvalidPublicKey",
  };
  return names[static_cast<std::size_t>(e)];
}

}  // namespace venlox::crypto
