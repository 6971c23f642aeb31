/*
 * Turns raw key bytes into checked OpenSSL scalars and points for P-256 and P-384, and derives or
 * generates key pairs on top of them. Input bytes pass a length check, then a range or curve
 * check, before any arithmetic uses them. Key generation sends its random bytes through the same
 * scalar check as caller-supplied keys, so both obey the same range.
 */
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "ec_internal.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::crypto {
namespace detail {

// The returned group is borrowed, as is the order read from it with EC_GROUP_get0_order; callers
// must free neither.
const EC_GROUP* ec_group(EcCurve curve) {
  static const EC_GROUP* const p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  static const EC_GROUP* const p384 = EC_GROUP_new_by_curve_name(NID_secp384r1);
  return curve == EcCurve::P256 ? p256 : p384;
}

const char* ec_group_name(EcCurve curve) { return curve == EcCurve::P256 ? "P-256" : "P-384"; }

HashAlg ec_hash(EcCurve curve) { return curve == EcCurve::P256 ? HashAlg::Sha256 : HashAlg::Sha384; }

BnPtr secret_bn() {
  BnPtr bn(BN_new());
  // The flag goes on before any secret is loaded, so later OpenSSL operations can choose their
  // constant-time paths for this number.
  if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

Result<BnPtr> ec_private_scalar(EcCurve curve, ByteView private_key) {
  if (private_key.size() != ec_scalar_length(curve)) return std::unexpected(CryptoError::InvalidLength);
  BnPtr d = secret_bn();
  if (!d || !BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), d.get()))
    return std::unexpected(CryptoError::CryptoLibraryError);
  // Values outside the range are refused, not reduced: n + 5 would otherwise act as the same key
  // as 5.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(ec_group(curve))) >= 0)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return d;
}

Result<EcPointPtr> ec_public_point(EcCurve curve, ByteView public_key) {
  // Only the uncompressed form is accepted; the decoder refuses points off the curve.
  if (public_key.size() != ec_point_length(curve) || public_key[0] != 0x04)
    return std::unexpected(CryptoError::InvalidPublicKey);
  const EC_GROUP* group = ec_group(curve);
  EcPointPtr point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), public_key.data(), public_key.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group, point.get()) || EC_POINT_is_on_curve(group, point.get(), nullptr) != 1) {
    ERR_clear_error();  // a refused peer key is an answer, not a library fault to report later
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return point;
}

Result<Bytes> ec_public_from_scalar(EcCurve curve, const BIGNUM* scalar) {
  const EC_GROUP* group = ec_group(curve);
  EcPointPtr point(EC_POINT_new(group));
  Bytes out(ec_point_length(curve));
  // The scalar sits in the generator slot, so no point is passed in. The encoder returns the
  // number of bytes written, or 0 on failure, hence the comparison with the full length.
  if (!point || EC_POINT_mul(group, point.get(), scalar, nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
          out.size())
    return std::unexpected(CryptoError::CryptoLibraryError);
  return out;
}

}  // namespace detail

Result<Bytes> ec_public_key(EcCurve curve, ByteView private_key) {
  auto d = detail::ec_private_scalar(curve, private_key);
  if (!d) return std::unexpected(d.error());
  return detail::ec_public_from_scalar(curve, d->get());
}

Result<void> ec_check_public_key(EcCurve curve, ByteView public_key) {
  auto point = detail::ec_public_point(curve, public_key);
  if (!point) return std::unexpected(point.error());
  return {};
}

Result<EcKeyPair> ec_generate(EcCurve curve) {
  // Rejection sampling: the orders of both curves are close to a power of two, so a
  // retry is rare.
  for (;;) {
    auto candidate = random_secret(ec_scalar_length(curve));
    if (!candidate) return std::unexpected(candidate.error());
    auto pub = ec_public_key(curve, *candidate);
    // An accepted candidate is kept as drawn. Reducing an oversized one mod n instead would make
    // small keys slightly more likely.
    if (pub) return EcKeyPair{std::move(*candidate), std::move(*pub)};
    if (pub.error() != CryptoError::CryptoLibraryError) return std::unexpected(pub.error());
  }
}

}  // namespace venlox::crypto
