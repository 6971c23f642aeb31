#include "venlox/crypto/ecdh.hpp"

#include "ec_internal.hpp"

namespace venlox::crypto {

Result<SecretBytes> ecdh(EcCurve curve, ByteView private_key, ByteView peer_public_key) {
  auto peer = detail::ec_public_point(curve, peer_public_key);
  if (!peer) return std::unexpected(peer.error());
  auto d = detail::ec_private_scalar(curve, private_key);
  if (!d) return std::unexpected(d.error());

  const EC_GROUP* group = detail::ec_group(curve);
  // A single point times a scalar runs OpenSSL's constant-time ladder.
  detail::EcPointPtr product(EC_POINT_new(group));
  detail::BnPtr x = detail::secret_bn();
  if (!product || !x || EC_POINT_mul(group, product.get(), nullptr, peer->get(), d->get(), nullptr) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  // The curves have cofactor 1 and the peer point is valid, so the product is never
  // the point at infinity; checked anyway.
  if (EC_POINT_is_at_infinity(group, product.get()) ||
      EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, nullptr) != 1)
    return std::unexpected(CryptoError::InvalidPublicKey);
  SecretBytes shared(ec_scalar_length(curve));
  if (BN_bn2binpad(x.get(), shared.data(), static_cast<int>(shared.size())) != static_cast<int>(shared.size()))
    return std::unexpected(CryptoError::CryptoLibraryError);
  return shared;
}

}  // namespace venlox::crypto
