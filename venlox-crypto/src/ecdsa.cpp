/*
 * Signs with ECDSA using nonces derived from the key and message, and verifies signatures in DER
 * or fixed-width r || s form. Signing does the curve and modular arithmetic itself, drawing
 * candidates from the nonce generator until k, r and s are all usable. Verification goes through
 * OpenSSL's EVP interface, and the fixed-width form is first converted to DER so that both forms
 * share one verifier.
 */
#include "venlox/crypto/ecdsa.hpp"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include "ec_internal.hpp"
#include "venlox/crypto/hmac.hpp"

namespace venlox::crypto {
namespace {

struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The RFC 6979 (§3.2) nonce generator. Both supported curves pair an order of
// 8*rlen bits with a hash of the same length, so bits2int is a plain conversion and
// each candidate is one HMAC output.
class NonceGenerator {
 public:
  // Seeds the HMAC state from the key and digest alone, with no randomness, so the same key and
  // message lead to the same sequence of candidates. Both byte strings must be exactly rlen bytes
  // long, because they are concatenated without length fields.
  NonceGenerator(EcCurve curve, ByteView private_key, ByteView reduced_digest)
      : alg_(detail::ec_hash(curve)), v_(hash_length(alg_)), k_(hash_length(alg_)) {
    std::fill_n(v_.data(), v_.size(), 0x01);
    std::fill_n(k_.data(), k_.size(), 0x00);
    for (std::uint8_t round : {0x00, 0x01}) {
      const std::uint8_t sep[1] = {round};
      Bytes input = concat({v_, sep, private_key, reduced_digest});
      // The order matters: k_ is replaced first, then v_ is recomputed under the new k_. Swapping
      // the two steps would give different nonces.
      k_ = SecretBytes::adopt(hmac(alg_, k_, input));
      // This buffer holds a copy of the private key, so it is wiped before its memory is released.
      secure_wipe(input.data(), input.size());
      v_ = SecretBytes::adopt(hmac(alg_, k_, v_));
    }
  }

  // The next candidate k (the caller keeps it only if 1 <= k < n).
  SecretBytes next() {
    // Skipped on the first call, since the constructor has just seeded the state. A later call
    // means the previous candidate was rejected, so the state is rekeyed before another is
    // produced.
    if (started_) {
      const std::uint8_t sep[1] = {0x00};
      Bytes input = concat({v_, sep});
      k_ = SecretBytes::adopt(hmac(alg_, k_, input));
      secure_wipe(input.data(), input.size());
      v_ = SecretBytes::adopt(hmac(alg_, k_, v_));
    }
    started_ = true;
    v_ = SecretBytes::adopt(hmac(alg_, k_, v_));
    // The caller gets its own copy, because v_ must survive as input to the next rekeying.
    return v_.clone();
  }

 private:
  HashAlg alg_;
  SecretBytes v_;
  SecretBytes k_;
  bool started_ = false;
};

Result<detail::PkeyPtr> public_pkey(EcCurve curve, ByteView public_key) {
  if (auto point = detail::ec_public_point(curve, public_key); !point) return std::unexpected(point.error());
  // The parameters point at the caller's bytes instead of copying them, so public_key must stay
  // alive until EVP_PKEY_fromdata returns. The casts satisfy OpenSSL's non-const signatures. A
  // length of 0 for the group name makes OpenSSL measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(detail::ec_group_name(curve)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()),
                                        public_key.size()),
      OSSL_PARAM_construct_end()};
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return std::unexpected(CryptoError::InvalidPublicKey);
  return detail::PkeyPtr(raw);
}

}  // namespace

// Hashes the message itself, so callers pass the message and not a digest. The result is DER,
// whose length varies from one signature to another.
Result<Bytes> ecdsa_sign(EcCurve curve, ByteView private_key, ByteView message) {
  auto d = detail::ec_private_scalar(curve, private_key);
  if (!d) return std::unexpected(d.error());
  const EC_GROUP* group = detail::ec_group(curve);
  const BIGNUM* n = EC_GROUP_get0_order(group);
  const int rlen = static_cast<int>(ec_scalar_length(curve));

  detail::BnCtxPtr bn_ctx(BN_CTX_new());
  detail::BnPtr e(BN_new()), n_minus_2(BN_new());
  detail::BnPtr k = detail::secret_bn(), k_inv = detail::secret_bn(), s = detail::secret_bn();
  detail::BnPtr r(BN_new()), x(BN_new());
  detail::EcPointPtr kg(EC_POINT_new(group));
  if (!bn_ctx || !e || !n_minus_2 || !k || !k_inv || !s || !r || !x || !kg)
    return std::unexpected(CryptoError::SigningError);

  // e = H(m) as an integer; bits2octets(H(m)) = (e mod n) as rlen bytes.
  const Bytes digest = hash(detail::ec_hash(curve), message);
  Bytes reduced(rlen);
  // The digest can be as large as n or larger, so it is reduced and then padded back to full
  // width. A digest equal to n + 5 on P-256 becomes 31 zero bytes followed by 05.
  if (!BN_bin2bn(digest.data(), static_cast<int>(digest.size()), e.get()) ||
      !BN_nnmod(e.get(), e.get(), n, bn_ctx.get()) || BN_bn2binpad(e.get(), reduced.data(), rlen) != rlen ||
      !BN_copy(n_minus_2.get(), n) || !BN_sub_word(n_minus_2.get(), 2))
    return std::unexpected(CryptoError::SigningError);

  NonceGenerator nonces(curve, private_key, reduced);
  for (;;) {
    SecretBytes candidate = nonces.next();
    if (!BN_bin2bn(candidate.data(), static_cast<int>(candidate.size()), k.get()))
      return std::unexpected(CryptoError::SigningError);
    // An unusable k is skipped, not reduced mod n, since reduction would bias the nonce and biased
    // nonces leak the private key.
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0) continue;

    // r = x(kG) mod n; s = k^-1 (e + r d) mod n, with k^-1 = k^(n-2) by a
    // constant-time exponentiation.
    if (EC_POINT_mul(group, kg.get(), k.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, kg.get(), x.get(), nullptr, bn_ctx.get()) != 1 ||
        !BN_nnmod(r.get(), x.get(), n, bn_ctx.get()))
      return std::unexpected(CryptoError::SigningError);
    if (BN_is_zero(r.get())) continue;
    // The inverse works because n is prime. In miniature, with n = 7 and k = 3, 3^5 = 243 leaves
    // 5, and 3 * 5 = 15 leaves 1.
    if (!BN_mod_exp_mont_consttime(k_inv.get(), k.get(), n_minus_2.get(), n, bn_ctx.get(), nullptr) ||
        !BN_mod_mul(s.get(), r.get(), d->get(), n, bn_ctx.get()) ||
        !BN_mod_add(s.get(), s.get(), e.get(), n, bn_ctx.get()) ||
        !BN_mod_mul(s.get(), s.get(), k_inv.get(), n, bn_ctx.get()))
      return std::unexpected(CryptoError::SigningError);
    if (BN_is_zero(s.get())) continue;
    break;
  }

  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r_out = BN_dup(r.get());
  BIGNUM* s_out = BN_dup(s.get());
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On the failure path they
  // still belong to this function; BN_free accepts null, so a failed duplicate needs no special
  // case.
  if (!sig || !r_out || !s_out || ECDSA_SIG_set0(sig.get(), r_out, s_out) != 1) {
    BN_free(r_out);
    BN_free(s_out);
    return std::unexpected(CryptoError::SigningError);
  }
  // A null pointer asks i2d_ECDSA_SIG to allocate the buffer, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return std::unexpected(CryptoError::SignatureEncodingError);
  Bytes out(der, der + der_len);
  OPENSSL_free(der);
  return out;
}

Result<void> ecdsa_verify(EcCurve curve, ByteView public_key, ByteView message, ByteView der_signature) {
  auto key = public_pkey(curve, public_key);
  if (!key) return std::unexpected(key.error());
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(detail::evp_md(detail::ec_hash(curve))),
                                      nullptr, nullptr, key->get(), nullptr) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  // OpenSSL re-encodes the parsed signature and refuses anything that is not
  // byte-identical DER, so BER variants and trailing bytes fail here.
  if (EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(), message.size()) != 1) {
    // A mismatch is an ordinary result, so OpenSSL's error queue is emptied to keep it from
    // showing up in a later, unrelated call.
    ERR_clear_error();
    return std::unexpected(CryptoError::InvalidSignature);
  }
  return {};
}

Result<void> ecdsa_verify_p1363(EcCurve curve, ByteView public_key, ByteView message, ByteView signature) {
  const std::size_t half = ec_scalar_length(curve);
  // Both halves have a fixed width, so on P-256 the signature is exactly 64 bytes: r in bytes 0 to
  // 31, s in bytes 32 to 63. Checking this first keeps the reads below in bounds.
  if (signature.size() != 2 * half) return std::unexpected(CryptoError::InvalidSignature);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(CryptoError::CryptoLibraryError);
  }
  unsigned char* der = nullptr;
  // Encoding from integers yields minimal DER: leading zero bytes in a half disappear, and a value
  // whose top bit is set gains one zero byte.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return std::unexpected(CryptoError::SignatureDecodingError);
  const Bytes der_bytes(der, der + der_len);
  OPENSSL_free(der);
  return ecdsa_verify(curve, public_key, message, der_bytes);
}

}  // namespace venlox::crypto
