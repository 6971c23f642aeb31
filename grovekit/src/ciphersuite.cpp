/*
 * Maps each MLS ciphersuite to its KEM, hash, AEAD and signature scheme through one static table
 * and builds the labelled MLS operations on the crypto library. Key derivation runs through
 * `expand_with_label`, signature and HPKE labels share the encoding of `encode_sign_content`, and
 * HPKE calls take their algorithm ids from `suite_hpke_parameters`. A number from the wire has to
 * pass `ciphersuite_from_u16` or `read_ciphersuite` before it is used as a `Ciphersuite`, since
 * the later lookups rely on its row being there.
 */
#include "grovekit/ciphersuite.hpp"

#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/hmac.hpp"

namespace grovekit {

namespace vc = venlox::crypto;
using vc::AeadAlg;
using vc::HashAlg;
using CS = Ciphersuite;
using SS = SignatureScheme;

// A row whose last field is false is still a known suite: its code decodes and its name and
// lengths resolve, but `check_ciphersuite_supported` refuses it. A new suite needs a row here and
// a matching array size; with too few rows the array would end in zeroed entries.
const std::array<SuiteInfo, 17>& all_ciphersuites() {
  static const std::array<SuiteInfo, 17> table = {{
      {CS::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519",
       KemCode::DhKemX25519, HashAlg::Sha256, AeadAlg::Aes128Gcm, SS::ED25519, true},
      {CS::MLS_128_DHKEMP256_AES128GCM_SHA256_P256, "MLS_128_DHKEMP256_AES128GCM_SHA256_P256", KemCode::DhKemP256,
       HashAlg::Sha256, AeadAlg::Aes128Gcm, SS::ECDSA_SECP256R1_SHA256, true},
      {CS::MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519,
       "MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519", KemCode::DhKemX25519, HashAlg::Sha256,
       AeadAlg::ChaCha20Poly1305, SS::ED25519, true},
      {CS::MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448, "MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448", KemCode::DhKemX448,
       HashAlg::Sha512, AeadAlg::Aes256Gcm, SS::ED448, false},
      {CS::MLS_256_DHKEMP521_AES256GCM_SHA512_P521, "MLS_256_DHKEMP521_AES256GCM_SHA512_P521", KemCode::DhKemP521,
       HashAlg::Sha512, AeadAlg::Aes256Gcm, SS::ECDSA_SECP521R1_SHA512, false},
      {CS::MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448, "MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448",
       KemCode::DhKemX448, HashAlg::Sha512, AeadAlg::ChaCha20Poly1305, SS::ED448, false},
      {CS::MLS_256_DHKEMP384_AES256GCM_SHA384_P384, "MLS_256_DHKEMP384_AES256GCM_SHA384_P384", KemCode::DhKemP384,
       HashAlg::Sha384, AeadAlg::Aes256Gcm, SS::ECDSA_SECP384R1_SHA384, false},
      {CS::MLS_192_MLKEM1024_AES256GCM_SHA384_P384, "MLS_192_MLKEM1024_AES256GCM_SHA384_P384", KemCode::MlKem1024,
       HashAlg::Sha384, AeadAlg::Aes256Gcm, SS::ECDSA_SECP384R1_SHA384, true},
      {CS::MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519, "MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519",
       KemCode::XWing, HashAlg::Sha256, AeadAlg::ChaCha20Poly1305, SS::ED25519, false},
      {CS::MLS_128_MLKEM768X25519_AES256GCM_SHA384_Ed25519, "MLS_128_MLKEM768X25519_AES256GCM_SHA384_Ed25519",
       KemCode::XWing, HashAlg::Sha384, AeadAlg::Aes256Gcm, SS::ED25519, true},
      {CS::MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519, "MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519",
       KemCode::XWing, HashAlg::Sha256, AeadAlg::Aes128Gcm, SS::ED25519, true},
      {CS::MLS_128_MLKEM768_AES256GCM_SHA384_P256, "MLS_128_MLKEM768_AES256GCM_SHA384_P256", KemCode::MlKem768,
       HashAlg::Sha384, AeadAlg::Aes256Gcm, SS::ECDSA_SECP256R1_SHA256, true},
      {CS::MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65, "MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65", KemCode::MlKem768,
       HashAlg::Sha384, AeadAlg::Aes256Gcm, SS::MLDSA65, true},
      {CS::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44,
       "MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44", KemCode::XWing, HashAlg::Sha384,
       AeadAlg::ChaCha20Poly1305, SS::MLDSA44, true},
      {CS::MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87, "MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87",
       KemCode::MlKem1024, HashAlg::Sha512, AeadAlg::Aes256Gcm, SS::MLDSA87, true},
      {CS::MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87, "MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87",
       KemCode::MlKem1024, HashAlg::Sha384, AeadAlg::Aes256Gcm, SS::MLDSA87, true},
      {CS::MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519, "MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519",
       KemCode::MlKem768, HashAlg::Sha384, AeadAlg::Aes256Gcm, SS::ED25519, true},
  }};
  return table;
}

namespace {

// The pointer leads into the static table, so it stays valid for the life of the program; null
// means that the code has no row.
const SuiteInfo* find_suite(std::uint16_t code) {
  for (const auto& s : all_ciphersuites())
    if (static_cast<std::uint16_t>(s.suite) == code) return &s;
  return nullptr;
}

}  // namespace

// Precondition: the suite has a row in the table. The two decoders below guarantee this for
// numbers that come from outside, so code that casts a number by itself must check it first.
const SuiteInfo& suite_info(Ciphersuite suite) { return *find_suite(static_cast<std::uint16_t>(suite)); }
std::string_view ciphersuite_name(Ciphersuite suite) { return suite_info(suite).name; }

// For a number already at hand. An unknown code becomes a decoding error that spells out the
// number, while `read_ciphersuite` reports it through `CodecError::unknown`.
CodecResult<Ciphersuite> ciphersuite_from_u16(std::uint16_t code) {
  if (!find_suite(code)) return std::unexpected(CodecError::decoding(std::to_string(code) + " is not a valid ciphersuite value"));
  return static_cast<Ciphersuite>(code);
}

// An unknown code has already been consumed when the error returns, so the reader stands two bytes
// further on.
CodecResult<Ciphersuite> read_ciphersuite(Reader& r) {
  GK_TRY(code, r.u16());
  if (!find_suite(code)) return std::unexpected(CodecError::unknown(code));
  return static_cast<Ciphersuite>(code);
}

std::size_t suite_hash_length(Ciphersuite suite) { return vc::hash_length(suite_info(suite).hash); }
std::size_t suite_aead_key_length(Ciphersuite suite) { return vc::aead_key_length(suite_info(suite).aead); }
AeadAlg aead_type(Ciphersuite suite) { return suite_info(suite).aead; }
SignatureScheme signature_scheme(Ciphersuite suite) { return suite_info(suite).signature_scheme; }

vc::HpkeSuite suite_hpke_parameters(Ciphersuite suite) {
  const SuiteInfo& s = suite_info(suite);
  // X-Wing carries its own code in the library and the HPKE code in the HPKE suite id.
  const std::uint16_t kem = s.kem == KemCode::XWing ? 0x647A : static_cast<std::uint16_t>(s.kem);
  // The HPKE KDF follows the suite's hash. Whatever is neither SHA-256 nor SHA-384 falls through
  // to HKDF-SHA512, so another hash in the table would need its own branch here.
  const auto kdf = s.hash == HashAlg::Sha256   ? vc::HpkeKdfId::HkdfSha256
                   : s.hash == HashAlg::Sha384 ? vc::HpkeKdfId::HkdfSha384
                                               : vc::HpkeKdfId::HkdfSha512;
  // The casts work because the enum values of the KEMs (X-Wing aside) and of the AEADs are used
  // directly as HPKE identifiers; renumbering either enum would change the derived keys.
  return {static_cast<vc::HpkeKemId>(kem), kdf, static_cast<vc::HpkeAeadId>(static_cast<std::uint16_t>(s.aead))};
}

// Being in the table is not enough to run a suite; `create_group` asks this before it derives or
// signs anything.
CryptoResult<void> check_ciphersuite_supported(Ciphersuite suite) {
  if (!suite_info(suite).runs) return std::unexpected(CryptoError::UnsupportedCiphersuite);
  return {};
}

Bytes hash(Ciphersuite suite, ByteView data) { return vc::hash(suite_info(suite).hash, data); }

Bytes mac(Ciphersuite suite, ByteView key, ByteView message) { return vc::hmac(suite_info(suite).hash, key, message); }

Secret kdf_extract(Ciphersuite suite, ByteView salt, ByteView ikm) {
  const HashAlg alg = suite_info(suite).hash;
  // An empty salt must mean "no salt bytes", which HMAC pads to the zero block
  // exactly as an explicit zero string of hash length would.
  return vc::hkdf_extract(alg, salt, ikm);
}

// Expands `secret` into `length` bytes, bound to the length, the prefixed label and the context.
// For `derive_secret` under SHA-256 the info is 00 20 for the length 32, then the label behind its
// size prefix, then a single 00 for the empty context. Changing one of these parts gives an
// unrelated output.
CryptoResult<Secret> expand_with_label(Ciphersuite suite, ByteView secret, std::string_view label, ByteView context,
                                       std::size_t length) {
  const HashAlg alg = suite_info(suite).hash;
  std::string full_label(kLabelPrefix);
  full_label += label;
  auto info = encode_with([&](Writer& w) {
    // A length that does not fit 16 bits is cut here but never gets as far as the expansion: the
    // limit below is at most 255 * 64 = 16320 bytes, with SHA-512.
    w.u16(static_cast<std::uint16_t>(length));
    w.vl_bytes(vc::as_bytes(full_label));
    w.vl_bytes(context);
  });
  if (!info) return std::unexpected(CryptoError::KdfSerializationError);
  // HKDF-Expand expects a pseudorandom key of at least the hash length, so a shorter secret is an
  // error rather than a weaker key.
  if (secret.size() < vc::hash_length(alg)) return std::unexpected(CryptoError::CryptoLibraryError);
  // HKDF counts its output blocks in one byte, which allows 255 of them: 8160 bytes for SHA-256.
  if (length > 255 * vc::hash_length(alg)) return std::unexpected(CryptoError::CryptoLibraryError);
  if (length == 0) return std::unexpected(CryptoError::InvalidLength);
  auto out = vc::hkdf_expand(alg, secret, *info, length);
  if (!out) return std::unexpected(CryptoError::CryptoLibraryError);
  return std::move(*out);
}

// The output is as long as the hash, so it meets the minimum length for a secret and can be fed
// into `expand_with_label` again.
CryptoResult<Secret> derive_secret(Ciphersuite suite, ByteView secret, std::string_view label) {
  return expand_with_label(suite, secret, label, {}, suite_hash_length(suite));
}

Secret zero_secret(Ciphersuite suite) { return Secret(suite_hash_length(suite)); }

// The label is hashed as given, without the prefix that `expand_with_label` and
// `encode_sign_content` put in front, so the caller passes the complete label. The size prefixes
// keep label and value apart: bytes cannot move from one to the other and still give the same
// hash.
CryptoResult<Bytes> ref_hash(Ciphersuite suite, std::string_view label, ByteView value) {
  auto input = encode_with([&](Writer& w) {
    w.vl_bytes(vc::as_bytes(label));
    w.vl_bytes(value);
  });
  if (!input) return std::unexpected(CryptoError::TlsSerializationError);
  return hash(suite, *input);
}

// Key and nonce come from the same secret and are kept independent by their labels alone, so the
// two strings must stay different and unchanged for both ends to agree.
CryptoResult<AeadKeyAndNonce> derive_aead_key_and_nonce(Ciphersuite suite, Secret secret) {
  auto nonce = expand_with_label(suite, secret, "nonce", {}, kAeadNonceLength);
  if (!nonce) return std::unexpected(nonce.error());  // `secret` wipes itself on return
  auto key = expand_with_label(suite, secret, "key", {}, suite_aead_key_length(suite));
  if (!key) return std::unexpected(key.error());
  AeadKeyAndNonce out{{aead_type(suite), std::move(*key)}, {}};
  std::copy(nonce->view().begin(), nonce->view().end(), out.nonce.begin());
  return out;
}

// Takes at most one hash length from the front: under SHA-256 a ciphertext of 100 bytes gives its
// first 32, one of 20 bytes gives all 20. The result is a view, so the ciphertext must outlive it.
ByteView ciphertext_sample(Ciphersuite suite, ByteView ciphertext) {
  return ciphertext.first(std::min(suite_hash_length(suite), ciphertext.size()));
}

CryptoResult<Bytes> aead_seal(const AeadKey& key, ByteView nonce, ByteView aad, ByteView plaintext) {
  // The length is checked against the key's own AEAD mode, so a key derived for another algorithm
  // is refused before the library sees it.
  if (key.key.size() != vc::aead_key_length(key.aead_mode)) return std::unexpected(CryptoError::CryptoLibraryError);
  auto out = vc::aead_seal(key.aead_mode, key.key, nonce, aad, plaintext);
  if (!out) return std::unexpected(CryptoError::CryptoLibraryError);
  return out;
}

// Passes the library's error on unchanged, whereas `aead_seal` folds a failure into
// `CryptoLibraryError`.
CryptoResult<Bytes> aead_open(const AeadKey& key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  return vc::aead_open(key.aead_mode, key.key, nonce, aad, ciphertext);
}

// Label and content each get their own size prefix, so the same bytes cannot be read as a
// different split of the two. Signer and verifier must build this input from an identical label.
Bytes encode_sign_content(std::string_view label, ByteView content) {
  std::string full_label(kLabelPrefix);
  full_label += label;
  // Both vectors are bounded by the callers' inputs; a failure here cannot happen for
  // content below 1 GiB, and an empty result then makes the signature fail to verify.
  return encode_with([&](Writer& w) {
           w.vl_bytes(vc::as_bytes(full_label));
           w.vl_bytes(content);
         })
      .value_or(Bytes{});
}

// HPKE info has the same layout as content to be signed, so a change to that encoding also changes
// what `decrypt_with_label` can open.
Bytes encode_encrypt_context(std::string_view label, ByteView context) { return encode_sign_content(label, context); }

// Deterministic: the same suite and input give the same pair, so members who share a secret arrive
// at the same keys without sending them.
CryptoResult<vc::HpkeKeyPair> derive_hpke_key_pair(Ciphersuite suite, ByteView ikm) {
  return vc::hpke_derive_key_pair(suite_hpke_parameters(suite).kem, ikm);
}

CryptoResult<vc::HpkeKeyPair> generate_hpke_key_pair(Ciphersuite suite) {
  return vc::hpke_generate_key_pair(suite_hpke_parameters(suite).kem);
}

// The field order is the wire order and has to match `read_hpke_ciphertext`.
void write_hpke_ciphertext(Writer& w, const HpkeCiphertext& c) {
  w.vl_bytes(c.kem_output);
  w.vl_bytes(c.ciphertext);
}

CodecResult<HpkeCiphertext> read_hpke_ciphertext(Reader& r) {
  GK_TRY(kem_output, r.vl_bytes());
  GK_TRY(ciphertext, r.vl_bytes());
  return HpkeCiphertext{std::move(kem_output), std::move(ciphertext)};
}

// Prepares the part of a seal that depends on suite, label and context but not on the recipient,
// so that sealing to many public keys does this work once.
CryptoResult<EncryptContextHash> encrypt_context_hash(Ciphersuite suite, std::string_view label, ByteView context) {
  const Bytes info = encode_encrypt_context(label, context);
  return vc::hpke_info_hash(suite_hpke_parameters(suite), info);
}

CryptoResult<HpkeCiphertext> encrypt_with_label(const EncryptContextHash& context, ByteView public_key,
                                                ByteView plaintext) {
  auto ct = vc::hpke_seal(context, public_key, {}, plaintext);
  if (!ct) return std::unexpected(ct.error());
  return HpkeCiphertext{std::move(ct->kem_output), std::move(ct->ciphertext)};
}

// Each seal has its own result. A failed one puts its error in its slot and the rest still go
// through, so the caller must look at every entry.
std::vector<CryptoResult<HpkeCiphertext>> encrypt_with_label_each(const EncryptContextHash& context,
                                                                  std::span<const LabeledSeal> seals) {
  std::vector<vc::HpkeSealItem> items;
  items.reserve(seals.size());
  for (const auto& seal : seals) items.push_back({seal.public_key, {}, seal.plaintext});
  std::vector<CryptoResult<HpkeCiphertext>> out;
  out.reserve(seals.size());
  for (auto& ct : vc::hpke_seal_each(context, items)) {
    if (!ct)
      out.push_back(std::unexpected(ct.error()));
    else
      out.push_back(HpkeCiphertext{std::move(ct->kem_output), std::move(ct->ciphertext)});
  }
  return out;
}

CryptoResult<HpkeCiphertext> encrypt_with_label(Ciphersuite suite, ByteView public_key, std::string_view label,
                                                ByteView context, ByteView plaintext) {
  GK_TRY(digest, encrypt_context_hash(suite, label, context));
  return encrypt_with_label(digest, public_key, plaintext);
}

// Suite, label and context must equal those used for sealing; they enter the HPKE info, so a
// difference makes opening fail just as a wrong key does.
CryptoResult<Bytes> decrypt_with_label(Ciphersuite suite, ByteView private_key, std::string_view label,
                                       ByteView context, const HpkeCiphertext& ciphertext) {
  const Bytes info = encode_encrypt_context(label, context);
  return vc::hpke_open(suite_hpke_parameters(suite), ciphertext.kem_output, private_key, info, {},
                       ciphertext.ciphertext);
}

}  // namespace grovekit
