#include "venlox/crypto/hkdf.hpp"

#include <algorithm>

#include "venlox/crypto/hmac.hpp"

namespace venlox::crypto {

SecretBytes hkdf_extract(HashAlg alg, ByteView salt, ByteView ikm) {
  // HMAC pads a short key with zeros, so an empty salt already equals HashLen zero bytes.
  return SecretBytes::adopt(hmac(alg, salt, ikm));
}

Result<SecretBytes> hkdf_expand(HashAlg alg, ByteView prk, ByteView info, std::size_t length) {
  const std::size_t hash_len = hash_length(alg);
  if (length > 255 * hash_len) return std::unexpected(CryptoError::HkdfOutputLengthInvalid);
  if (prk.size() < hash_len) return std::unexpected(CryptoError::InvalidLength);

  SecretBytes out(length);
  // T(i) = HMAC(PRK, T(i-1) || info || i); `block` holds T(i-1) || info || i.
  SecretBytes block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    Bytes input;
    input.reserve(block.size() + info.size() + 1);
    input.insert(input.end(), block.view().begin(), block.view().end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = SecretBytes::adopt(hmac(alg, prk, input));
    secure_wipe(input.data(), input.size());
    const std::size_t take = std::min(hash_len, length - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return out;
}

}  // namespace venlox::crypto
