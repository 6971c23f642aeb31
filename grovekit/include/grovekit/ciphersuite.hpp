#pragma once
// The cipher suites the library knows, their algorithms, and the suite-bound
// derivations every other module calls: Hash, MAC, KDF.Extract, ExpandWithLabel,
// DeriveSecret, RefHash, the AEAD key and nonce from one secret, and the labelled
// HPKE encryption (EncryptWithLabel / DecryptWithLabel).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grovekit/codec.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hpke.hpp"
#include "venlox/crypto/outcome.hpp"

namespace grovekit {

using venlox::crypto::CryptoError;
using Secret = venlox::crypto::SecretBytes;
template <class T>
using CryptoResult = venlox::Outcome<T, CryptoError>;

enum class Ciphersuite : std::uint16_t {
  MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 = 0x0001,
  MLS_128_DHKEMP256_AES128GCM_SHA256_P256 = 0x0002,
  MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519 = 0x0003,
  MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448 = 0x0004,
  MLS_256_DHKEMP521_AES256GCM_SHA512_P521 = 0x0005,
  MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448 = 0x0006,
  MLS_256_DHKEMP384_AES256GCM_SHA384_P384 = 0x0007,
  MLS_192_MLKEM1024_AES256GCM_SHA384_P384 = 0x0042,
  MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519 = 0x004D,
  MLS_128_MLKEM768X25519_AES256GCM_SHA384_Ed25519 = 0x004E,
  MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519 = 0x004F,
  MLS_128_MLKEM768_AES256GCM_SHA384_P256 = 0x0050,
  MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65 = 0x0051,
  MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44 = 0x0052,
  MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87 = 0x0906,
  MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87 = 0x0907,
  MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519 = 0xF042,
};

// The TLS SignatureScheme codes the suites use.
enum class SignatureScheme : std::uint16_t {
  ECDSA_SECP256R1_SHA256 = 0x0403,
  ECDSA_SECP384R1_SHA384 = 0x0503,
  ECDSA_SECP521R1_SHA512 = 0x0603,
  ED25519 = 0x0807,
  ED448 = 0x0808,
  MLDSA44 = 0x0904,
  MLDSA65 = 0x0905,
  MLDSA87 = 0x0906,
};

// The library's own KEM codes; X-Wing is 0x004D here and 0x647A inside HPKE.
enum class KemCode : std::uint16_t {
  DhKemP256 = 0x0010,
  DhKemP384 = 0x0011,
  DhKemP521 = 0x0012,
  DhKemX25519 = 0x0020,
  DhKemX448 = 0x0021,
  MlKem768 = 0x0041,
  MlKem1024 = 0x0042,
  XWing = 0x004D,
};

struct SuiteInfo {
  Ciphersuite suite;
  std::string_view name;
  KemCode kem;
  venlox::crypto::HashAlg hash;       // behind Hash, HMAC and HKDF
  venlox::crypto::AeadAlg aead;
  SignatureScheme signature_scheme;
  bool runs;                          // in the crypto provider's supported set
};

// All seventeen suites in code order.
const std::array<SuiteInfo, 17>& all_ciphersuites();
const SuiteInfo& suite_info(Ciphersuite suite);
std::string_view ciphersuite_name(Ciphersuite suite);

// The conversion from a number for code outside the codec: DecodingError
// "{code} is not a valid ciphersuite value" for any other number.
CodecResult<Ciphersuite> ciphersuite_from_u16(std::uint16_t code);
// A strict suite field of the wire: UnknownValue carrying the code.
CodecResult<Ciphersuite> read_ciphersuite(Reader& r);
inline void write_ciphersuite(Writer& w, Ciphersuite s) { w.u16(static_cast<std::uint16_t>(s)); }

std::size_t suite_hash_length(Ciphersuite suite);
std::size_t suite_aead_key_length(Ciphersuite suite);
inline constexpr std::size_t suite_aead_nonce_length(Ciphersuite) { return 12; }
venlox::crypto::AeadAlg aead_type(Ciphersuite suite);
SignatureScheme signature_scheme(Ciphersuite suite);
venlox::crypto::HpkeSuite suite_hpke_parameters(Ciphersuite suite);

// The crypto provider's supported-suite check; UnsupportedCiphersuite when the suite does not run.
CryptoResult<void> check_ciphersuite_supported(Ciphersuite suite);

// The eight bytes every labelled derivation, signature and HPKE context is prefixed with.
inline constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

Bytes hash(Ciphersuite suite, ByteView data);
Bytes mac(Ciphersuite suite, ByteView key, ByteView message);
Secret kdf_extract(Ciphersuite suite, ByteView salt, ByteView ikm);
CryptoResult<Secret> expand_with_label(Ciphersuite suite, ByteView secret, std::string_view label,
                                       ByteView context, std::size_t length);
CryptoResult<Secret> derive_secret(Ciphersuite suite, ByteView secret, std::string_view label);
Secret zero_secret(Ciphersuite suite);
CryptoResult<Bytes> ref_hash(Ciphersuite suite, std::string_view label, ByteView value);

struct AeadKey {
  venlox::crypto::AeadAlg aead_mode;
  Secret key;
};
inline constexpr std::size_t kAeadNonceLength = 12;
// A nonce is key material too: wiped when it goes away, like the key beside it.
struct AeadNonce : std::array<std::uint8_t, kAeadNonceLength> {
  ~AeadNonce() { venlox::crypto::secure_wipe(data(), size()); }
};

struct AeadKeyAndNonce {
  AeadKey key;
  AeadNonce nonce;
};
// Consumes `secret` (wiped on every path); the nonce is derived before the key.
CryptoResult<AeadKeyAndNonce> derive_aead_key_and_nonce(Ciphersuite suite, Secret secret);

ByteView ciphertext_sample(Ciphersuite suite, ByteView ciphertext);

CryptoResult<Bytes> aead_seal(const AeadKey& key, ByteView nonce, ByteView aad, ByteView plaintext);
CryptoResult<Bytes> aead_open(const AeadKey& key, ByteView nonce, ByteView aad, ByteView ciphertext);

// The encoded labelled structures.
Bytes encode_sign_content(std::string_view label, ByteView content);
Bytes encode_encrypt_context(std::string_view label, ByteView context);

// HPKE key pairs of the suite's KEM.
CryptoResult<venlox::crypto::HpkeKeyPair> derive_hpke_key_pair(Ciphersuite suite, ByteView ikm);
CryptoResult<venlox::crypto::HpkeKeyPair> generate_hpke_key_pair(Ciphersuite suite);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  friend bool operator==(const HpkeCiphertext&, const HpkeCiphertext&) = default;
};
void write_hpke_ciphertext(Writer& w, const HpkeCiphertext& c);
CodecResult<HpkeCiphertext> read_hpke_ciphertext(Reader& r);

// EncryptWithLabel / DecryptWithLabel: HPKE base mode, info = EncryptContext, empty aad.
CryptoResult<HpkeCiphertext> encrypt_with_label(Ciphersuite suite, ByteView public_key, std::string_view label,
                                                ByteView context, ByteView plaintext);
CryptoResult<Bytes> decrypt_with_label(Ciphersuite suite, ByteView private_key, std::string_view label,
                                       ByteView context, const HpkeCiphertext& ciphertext);

// One label and context digested as HPKE info, for sealing under them to many recipients:
// a welcome binds every new member's group secrets to the whole encrypted group info, which
// is then encoded and digested once for the welcome instead of once for each member.
using EncryptContextHash = venlox::crypto::HpkeInfoHash;
CryptoResult<EncryptContextHash> encrypt_context_hash(Ciphersuite suite, std::string_view label, ByteView context);
CryptoResult<HpkeCiphertext> encrypt_with_label(const EncryptContextHash& context, ByteView public_key,
                                                ByteView plaintext);
// Many seals under one digested label and context, each to its own recipient, answered in
// order as the one above answers each: the suite's KEM makes the encapsulations together,
// several times cheaper than one after another for an X25519 suite.
struct LabeledSeal {
  ByteView public_key;
  ByteView plaintext;
};
std::vector<CryptoResult<HpkeCiphertext>> encrypt_with_label_each(const EncryptContextHash& context,
                                                                  std::span<const LabeledSeal> seals);

}  // namespace grovekit
