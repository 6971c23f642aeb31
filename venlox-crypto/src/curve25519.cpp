// X25519 and Ed25519 signing through libsodium's direct operations on the raw keys;
// Ed25519 verification by OpenSSL's rules (its raw-key EVP interface), with libsodium's
// faster and stricter check taken first.
//
// Importing a raw private key into OpenSSL computes the matching public key on every
// import, so an agreement or a signature through EVP pays for two scalar
// multiplications; libsodium takes the scalar (or the parsed signing key) as it is.
#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/err.h>
#include <sodium.h>

#include "openssl_util.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/x25519.hpp"
#include "vector_path_state.hpp"
#include "x25519_lanes.hpp"

namespace venlox::crypto {
namespace {

static_assert(crypto_sign_ed25519_SECRETKEYBYTES == kEd25519SeedLength + kEd25519PublicKeyLength);
static_assert(crypto_sign_ed25519_BYTES == kEd25519SignatureLength);

bool sodium_ready() {
  static const int status = sodium_init();  // 0 first time, 1 if already done, -1 on failure
  return status >= 0;
}

detail::PkeyPtr raw_public(int type, ByteView key) {
  return detail::PkeyPtr(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

// Field arithmetic mod 2^255-19 in five 51-bit limbs, only for turning a public Edwards
// point into its Montgomery u-coordinate below. Every step is branch-free all the same.
using Limbs = std::array<std::uint64_t, 5>;
constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 51) - 1;

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

using Wide = unsigned __int128;

// Carries five wide column sums back into 51-bit limbs (2^255 wraps round as 19).
Limbs fe_carry(Wide t0, Wide t1, Wide t2, Wide t3, Wide t4) {
  Limbs r;
  t1 += static_cast<std::uint64_t>(t0 >> 51);
  r[0] = static_cast<std::uint64_t>(t0) & kLimbMask;
  t2 += static_cast<std::uint64_t>(t1 >> 51);
  r[1] = static_cast<std::uint64_t>(t1) & kLimbMask;
  t3 += static_cast<std::uint64_t>(t2 >> 51);
  r[2] = static_cast<std::uint64_t>(t2) & kLimbMask;
  t4 += static_cast<std::uint64_t>(t3 >> 51);
  r[3] = static_cast<std::uint64_t>(t3) & kLimbMask;
  r[4] = static_cast<std::uint64_t>(t4) & kLimbMask;
  r[0] += static_cast<std::uint64_t>(t4 >> 51) * 19;
  r[1] += r[0] >> 51;
  r[0] &= kLimbMask;
  return r;
}

Limbs fe_mul(const Limbs& a, const Limbs& b) {
  const std::uint64_t b1 = b[1] * 19, b2 = b[2] * 19, b3 = b[3] * 19, b4 = b[4] * 19;
  return fe_carry(Wide{a[0]} * b[0] + Wide{a[1]} * b4 + Wide{a[2]} * b3 + Wide{a[3]} * b2 + Wide{a[4]} * b1,
                  Wide{a[0]} * b[1] + Wide{a[1]} * b[0] + Wide{a[2]} * b4 + Wide{a[3]} * b3 + Wide{a[4]} * b2,
                  Wide{a[0]} * b[2] + Wide{a[1]} * b[1] + Wide{a[2]} * b[0] + Wide{a[3]} * b4 + Wide{a[4]} * b3,
                  Wide{a[0]} * b[3] + Wide{a[1]} * b[2] + Wide{a[2]} * b[1] + Wide{a[3]} * b[0] + Wide{a[4]} * b4,
                  Wide{a[0]} * b[4] + Wide{a[1]} * b[3] + Wide{a[2]} * b[2] + Wide{a[3]} * b[1] + Wide{a[4]} * b[0]);
}

// a^2 with the symmetric products taken once and doubled: 15 products instead of 25.
Limbs fe_square(const Limbs& a) {
  const std::uint64_t a0x2 = a[0] * 2, a1x2 = a[1] * 2, a2x38 = a[2] * 38, a3x19 = a[3] * 19, a4x19 = a[4] * 19,
                      a4x38 = a[4] * 38;
  return fe_carry(Wide{a[0]} * a[0] + Wide{a4x38} * a[1] + Wide{a2x38} * a[3],
                  Wide{a0x2} * a[1] + Wide{a4x38} * a[2] + Wide{a3x19} * a[3],
                  Wide{a0x2} * a[2] + Wide{a[1]} * a[1] + Wide{a4x38} * a[3],
                  Wide{a0x2} * a[3] + Wide{a1x2} * a[2] + Wide{a4x19} * a[4],
                  Wide{a0x2} * a[4] + Wide{a1x2} * a[3] + Wide{a[2]} * a[2]);
}

Limbs fe_square_times(Limbs a, int times) {
  for (int i = 0; i < times; ++i) a = fe_square(a);
  return a;
}

// The common start of both exponent chains below: z^2, z^11 and z^(2^250 - 1).
struct PowerChain {
  Limbs z2, z11, e250;
};
PowerChain fe_power_chain(const Limbs& z) {
  const Limbs z2 = fe_square(z);
  const Limbs z9 = fe_mul(fe_square_times(z2, 2), z);
  const Limbs z11 = fe_mul(z9, z2);
  const Limbs e5 = fe_mul(fe_square(z11), z9);           // z^(2^5 - 1)
  const Limbs e10 = fe_mul(fe_square_times(e5, 5), e5);    // z^(2^10 - 1)
  const Limbs e20 = fe_mul(fe_square_times(e10, 10), e10);
  const Limbs e40 = fe_mul(fe_square_times(e20, 20), e20);
  const Limbs e50 = fe_mul(fe_square_times(e40, 10), e10);
  const Limbs e100 = fe_mul(fe_square_times(e50, 50), e50);
  const Limbs e200 = fe_mul(fe_square_times(e100, 100), e100);
  return {z2, z11, fe_mul(fe_square_times(e200, 50), e50)};
}

// z^(p-2), the inverse of a non-zero z.
Limbs fe_invert(const Limbs& z) {
  const PowerChain c = fe_power_chain(z);
  return fe_mul(fe_square_times(c.e250, 5), c.z11);  // z^(2^255 - 21)
}

void fe_to_bytes(Limbs r, unsigned char* out) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      r[i + 1] += r[i] >> 51;
      r[i] &= kLimbMask;
    }
    r[0] += (r[4] >> 51) * 19;
    r[4] &= kLimbMask;
  }
  // Now the value is below 2^255 + 19; subtract p once exactly when it is at least p.
  std::uint64_t q = (r[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (r[i] + q) >> 51;
  r[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kLimbMask;
  }
  r[4] &= kLimbMask;
  const std::uint64_t words[4] = {r[0] | (r[1] << 51), (r[1] >> 13) | (r[2] << 38), (r[2] >> 26) | (r[3] << 25),
                                  (r[3] >> 39) | (r[4] << 12)};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 8; ++i) out[8 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
}

// The Montgomery u = (1 + y) / (1 - y) of an encoded Edwards point (its sign bit ignored).
void edwards_to_montgomery_u(const unsigned char* edwards, unsigned char* u) {
  const Limbs y = {load_le64(edwards) & kLimbMask, (load_le64(edwards + 6) >> 3) & kLimbMask,
                   (load_le64(edwards + 12) >> 6) & kLimbMask, (load_le64(edwards + 19) >> 1) & kLimbMask,
                   (load_le64(edwards + 24) >> 12) & kLimbMask};
  Limbs numerator = y;
  numerator[0] += 1;
  // 1 - y computed as 2p + 1 - y so no limb goes negative.
  Limbs denominator = {0xFFFFFFFFFFFDAull + 1 - y[0], 0xFFFFFFFFFFFFEull - y[1], 0xFFFFFFFFFFFFEull - y[2],
                       0xFFFFFFFFFFFFEull - y[3], 0xFFFFFFFFFFFFEull - y[4]};
  fe_to_bytes(fe_mul(numerator, fe_invert(denominator)), u);
}

// The field element of a 255-bit little-endian encoding (its top bit ignored).
Limbs fe_from_bytes(const unsigned char* b) {
  return {load_le64(b) & kLimbMask, (load_le64(b + 6) >> 3) & kLimbMask, (load_le64(b + 12) >> 6) & kLimbMask,
          (load_le64(b + 19) >> 1) & kLimbMask, (load_le64(b + 24) >> 12) & kLimbMask};
}

// a - b, computed as a + 2p - b so that no limb goes negative (b's limbs are carried).
Limbs fe_sub(const Limbs& a, const Limbs& b) {
  return fe_carry(Wide{a[0]} + 0xFFFFFFFFFFFDAull - b[0], Wide{a[1]} + 0xFFFFFFFFFFFFEull - b[1],
                  Wide{a[2]} + 0xFFFFFFFFFFFFEull - b[2], Wide{a[3]} + 0xFFFFFFFFFFFFEull - b[3],
                  Wide{a[4]} + 0xFFFFFFFFFFFFEull - b[4]);
}

std::array<unsigned char, 32> fe_canonical(const Limbs& a) {
  std::array<unsigned char, 32> out{};
  fe_to_bytes(a, out.data());
  return out;
}

// z^((p-1)/2) = z^(2^254 - 10): 1 for a non-zero square, p-1 for a non-square, 0 for 0.
Limbs fe_legendre(const Limbs& z) {
  const PowerChain c = fe_power_chain(z);
  const Limbs z6 = fe_mul(fe_square(c.z2), c.z2);
  return fe_mul(fe_square_times(c.e250, 4), z6);  // z^(2^254 - 16 + 6)
}

}  // namespace

bool ed25519_public_key_decodes(ByteView public_key) {
  // RFC 8032 section 5.1.3: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) a square, with no
  // sign bit on x = 0. Only the caller's own key is decoded here, so time need not be constant.
  if (public_key.size() != kEd25519PublicKeyLength) return false;
  const unsigned char* bytes = public_key.data();
  const bool x_sign = (bytes[31] & 0x80) != 0;
  std::array<unsigned char, 32> y_bytes{};
  std::copy_n(bytes, 32, y_bytes.begin());
  y_bytes[31] &= 0x7F;
  const Limbs y = fe_from_bytes(y_bytes.data());
  if (fe_canonical(y) != y_bytes) return false;  // y >= p
  const Limbs one = {1, 0, 0, 0, 0};
  const Limbs zero = {0, 0, 0, 0, 0};
  const Limbs d = fe_sub(zero, fe_mul(Limbs{121665, 0, 0, 0, 0}, fe_invert(Limbs{121666, 0, 0, 0, 0})));
  const Limbs y2 = fe_square(y);
  const Limbs dy2 = fe_mul(d, y2);
  const Limbs v = fe_carry(Wide{dy2[0]} + 1, dy2[1], dy2[2], dy2[3], dy2[4]);
  const Limbs x2 = fe_mul(fe_sub(y2, one), fe_invert(v));  // d y^2 + 1 is never 0: d is no square
  const auto x2_bytes = fe_canonical(x2);
  if (x2_bytes == fe_canonical(zero)) return !x_sign;
  return fe_canonical(fe_legendre(x2)) == fe_canonical(one);
}

Result<X25519PublicKey> x25519_public_key(ByteView private_key) {
  if (private_key.size() != kX25519KeyLength) return std::unexpected(CryptoError::InvalidLength);
  if (!sodium_ready()) return std::unexpected(CryptoError::CryptoLibraryError);
  X25519PublicKey pub{};
  // The fixed-base multiplication on the Edwards form uses precomputed multiples of the base
  // point and costs half a Montgomery ladder; both forms clamp the scalar the same way and the
  // birational map carries one base point onto the other. libsodium refuses only the all-zero
  // scalar there, which the ladder below still answers.
  std::array<unsigned char, crypto_scalarmult_ed25519_BYTES> edwards{};
  if (crypto_scalarmult_ed25519_base(edwards.data(), private_key.data()) == 0) {
    edwards_to_montgomery_u(edwards.data(), pub.data());
    return pub;
  }
  // The base point has large order and the scalar is clamped, so this cannot give zero.
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return pub;
}

Result<X25519KeyPair> x25519_generate() {
  X25519KeyPair pair;
  if (auto r = random_fill(pair.private_key.span()); !r) return std::unexpected(r.error());
  auto pub = x25519_public_key(pair.private_key);
  if (!pub) return std::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

Result<SecretArray<kX25519KeyLength>> x25519(ByteView private_key, ByteView peer_public_key) {
  if (private_key.size() != kX25519KeyLength || peer_public_key.size() != kX25519KeyLength)
    return std::unexpected(CryptoError::InvalidLength);
  if (!sodium_ready()) return std::unexpected(CryptoError::CryptoLibraryError);
  SecretArray<kX25519KeyLength> shared;
  // libsodium answers -1 exactly when the result is all zeros (a low-order peer key).
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public_key.data()) != 0)
    return std::unexpected(CryptoError::InvalidPublicKey);
  return shared;
}

namespace {

using detail::kX25519Lanes;

detail::X25519Scalar clamped_scalar(ByteView key) {
  std::array<unsigned char, kX25519KeyLength> c{};
  std::copy_n(key.data(), c.size(), c.begin());
  c[0] &= 248;
  c[31] &= 127;
  c[31] |= 64;
  const detail::X25519Scalar s{load_le64(c.data()), load_le64(c.data() + 8), load_le64(c.data() + 16),
                               load_le64(c.data() + 24)};
  secure_wipe(c.data(), c.size());
  return s;
}

bool lanes_chosen() { return detail::use_avx2() && detail::x25519_lanes_usable(); }

// The u-coordinate of scalar_of(i) times point_of(i) for the indices in `items`, eight ladders
// at a time, handed to store(i, u); the lanes a short last group leaves over repeat its first
// item and are dropped. A group costs about what two or three single calls cost, so a last
// group of fewer than `fewest` items is left to them: the count of items done is returned.
template <class ScalarOf, class PointOf, class Store>
std::size_t ladders_in_lanes(std::span<const std::size_t> items, std::size_t fewest, ScalarOf scalar_of,
                             PointOf point_of, Store store) {
  std::array<detail::X25519Scalar, kX25519Lanes> scalars{};
  std::array<detail::X25519Limbs, kX25519Lanes> points{}, results{};
  SecretArray<kX25519KeyLength> u;
  std::size_t first = 0;
  for (; first < items.size(); first += kX25519Lanes) {
    const std::size_t used = std::min(kX25519Lanes, items.size() - first);
    if (used < fewest) break;
    for (std::size_t lane = 0; lane < kX25519Lanes; ++lane) {
      const std::size_t i = items[first + (lane < used ? lane : 0)];
      scalars[lane] = clamped_scalar(scalar_of(i));
      points[lane] = fe_from_bytes(point_of(i));
    }
    detail::x25519_ladder_lanes(scalars, points, results);
    for (std::size_t lane = 0; lane < used; ++lane) {
      fe_to_bytes(results[lane], u.data());
      store(items[first + lane], u);
    }
  }
  secure_wipe(scalars.data(), sizeof scalars);
  secure_wipe(results.data(), sizeof results);
  return std::min(first, items.size());
}

// The indices of the items whose keys all have the right length.
template <class Valid>
std::vector<std::size_t> valid_items(std::size_t count, Valid valid) {
  std::vector<std::size_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (valid(i)) out.push_back(i);
  return out;
}

constexpr std::array<unsigned char, kX25519KeyLength> kBasePoint = {9};

}  // namespace

std::vector<Result<X25519PublicKey>> x25519_public_keys(std::span<const ByteView> private_keys) {
  std::vector<Result<X25519PublicKey>> out;
  out.reserve(private_keys.size());
  if (!lanes_chosen()) {
    for (ByteView key : private_keys) out.push_back(x25519_public_key(key));
    return out;
  }
  out.assign(private_keys.size(), std::unexpected(CryptoError::InvalidLength));
  const auto items = valid_items(private_keys.size(), [&](std::size_t i) { return private_keys[i].size() == kX25519KeyLength; });
  // Against the fixed-base multiplication a group pays off from three keys.
  const std::size_t done = ladders_in_lanes(
      items, 3, [&](std::size_t i) { return private_keys[i]; }, [](std::size_t) { return kBasePoint.data(); },
      [&](std::size_t i, const SecretArray<kX25519KeyLength>& u) {
        X25519PublicKey pub{};
        std::copy_n(u.data(), pub.size(), pub.begin());
        out[i] = pub;
      });
  for (std::size_t k = done; k < items.size(); ++k) out[items[k]] = x25519_public_key(private_keys[items[k]]);
  return out;
}

std::vector<Result<SecretArray<kX25519KeyLength>>> x25519_each(std::span<const ByteView> private_keys,
                                                               std::span<const ByteView> peer_public_keys) {
  std::vector<Result<SecretArray<kX25519KeyLength>>> out;
  out.reserve(private_keys.size());
  if (private_keys.size() != peer_public_keys.size()) {
    out.assign(private_keys.size(), std::unexpected(CryptoError::InvalidLength));
    return out;
  }
  if (!lanes_chosen()) {
    for (std::size_t i = 0; i < private_keys.size(); ++i) out.push_back(x25519(private_keys[i], peer_public_keys[i]));
    return out;
  }
  out.assign(private_keys.size(), std::unexpected(CryptoError::InvalidLength));
  const auto items = valid_items(private_keys.size(), [&](std::size_t i) {
    return private_keys[i].size() == kX25519KeyLength && peer_public_keys[i].size() == kX25519KeyLength;
  });
  // Against the single ladder a group pays off from two agreements.
  const std::size_t done = ladders_in_lanes(
      items, 2, [&](std::size_t i) { return private_keys[i]; },
      [&](std::size_t i) { return peer_public_keys[i].data(); },
      [&](std::size_t i, const SecretArray<kX25519KeyLength>& shared) {
        // All zeros exactly when the peer key is of low order, refused as the single call
        // refuses it; the bytes are gathered without a branch and only the verdict is tested.
        unsigned char any = 0;
        for (std::size_t b = 0; b < kX25519KeyLength; ++b) any |= shared[b];
        if (any == 0)
          out[i] = std::unexpected(CryptoError::InvalidPublicKey);
        else
          out[i] = shared;
      });
  for (std::size_t k = done; k < items.size(); ++k)
    out[items[k]] = x25519(private_keys[items[k]], peer_public_keys[items[k]]);
  return out;
}

Result<Ed25519SigningKey> Ed25519SigningKey::from_seed(ByteView seed) {
  if (seed.size() != kEd25519SeedLength) return std::unexpected(CryptoError::InvalidLength);
  if (!sodium_ready()) return std::unexpected(CryptoError::CryptoLibraryError);
  Ed25519SigningKey key;
  Ed25519PublicKey pub{};
  if (crypto_sign_ed25519_seed_keypair(pub.data(), key.key_.data(), seed.data()) != 0)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return key;
}

Ed25519PublicKey Ed25519SigningKey::public_key() const {
  Ed25519PublicKey pub{};
  std::copy_n(key_.data() + kEd25519SeedLength, pub.size(), pub.begin());
  return pub;
}

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  Ed25519Signature sig{};
  // Cannot fail for a key made by from_seed.
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), key_.data());
  return sig;
}

Result<Ed25519PublicKey> ed25519_public_key(ByteView seed) {
  auto key = Ed25519SigningKey::from_seed(seed);
  if (!key) return std::unexpected(key.error());
  return key->public_key();
}

Result<Ed25519KeyPair> ed25519_generate() {
  Ed25519KeyPair pair;
  if (auto r = random_fill(pair.seed.span()); !r) return std::unexpected(r.error());
  auto pub = ed25519_public_key(pair.seed);
  if (!pub) return std::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

Result<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message) {
  auto key = Ed25519SigningKey::from_seed(seed);
  if (!key) return std::unexpected(key.error() == CryptoError::InvalidLength ? key.error() : CryptoError::SigningError);
  return key->sign(message);
}

namespace {

Result<void> openssl_ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  auto key = raw_public(EVP_PKEY_ED25519, public_key);
  if (!key) return std::unexpected(CryptoError::InvalidPublicKey);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(CryptoError::InvalidSignature);
  }
  return {};
}

}  // namespace

// libsodium's check is OpenSSL's equation (the encoded [S]B - [k]A against R, S below the
// group order) with refusals of its own on top: a key or an R of small order, a key that is
// not canonically encoded. So what it takes, OpenSSL takes too, and it takes it in less than
// half the time. Only what it refuses goes on to OpenSSL, whose verdict (and error) stands:
// the set of signatures accepted is OpenSSL's alone, while an honest signature, the common
// case (a joiner checks one per member), costs the faster check only.
Result<void> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyLength) return std::unexpected(CryptoError::InvalidPublicKey);
  if (signature.size() != kEd25519SignatureLength) return std::unexpected(CryptoError::InvalidSignature);
  if (sodium_ready() &&
      crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0)
    return {};
  return openssl_ed25519_verify(public_key, message, signature);
}

Result<void> ed25519_verify_refusing_small_order(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyLength) return std::unexpected(CryptoError::InvalidPublicKey);
  if (signature.size() != kEd25519SignatureLength) return std::unexpected(CryptoError::InvalidSignature);
  if (sodium_init() < 0) return std::unexpected(CryptoError::CryptoLibraryError);
  // Refuses a non-canonical S, an R or a key of small order and a key that is not a point.
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0)
    return std::unexpected(CryptoError::InvalidSignature);
  return {};
}

}  // namespace venlox::crypto
