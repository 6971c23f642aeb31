#pragma once
// ML-DSA (FIPS 204) signatures: ML-DSA-44, ML-DSA-65 and ML-DSA-87.
//
// A private key is held as its 32-byte seed xi. Signing expands the seed into a
// SigningKey (the matrix, s1, s2, t0, K and tr), signs, and wipes the expansion.
// Callers that sign often under one key may keep a SigningKey instead; it wipes
// itself when dropped. A VerifyingKey is the expanded public key (matrix, t1, tr),
// built once from the encoded public key and shareable across many verifications.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto::mldsa {

enum class ParameterSet : std::uint8_t { MlDsa44, MlDsa65, MlDsa87 };

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kRndSize = 32;
inline constexpr std::size_t kMuSize = 64;
inline constexpr std::size_t kMaxContextSize = 255;

using Rnd = std::span<const std::uint8_t, kRndSize>;
using Mu = std::span<const std::uint8_t, kMuSize>;

// 1312 / 1952 / 2592 bytes.
std::size_t public_key_size(ParameterSet set);
// 2420 / 3309 / 4627 bytes.
std::size_t signature_size(ParameterSet set);
// The standard's encoded (expanded) secret key: 2560 / 4032 / 4896 bytes.
std::size_t encoded_secret_key_size(ParameterSet set);

// The all-zero rnd of the deterministic variant.
inline constexpr std::array<std::uint8_t, kRndSize> kDeterministicRnd{};

struct KeyPair {
  SecretArray<kSeedSize> seed;  // the private key
  Bytes public_key;
};

// ML-DSA.KeyGen_internal(xi). InvalidLength unless the seed has 32 bytes.
Result<KeyPair> keygen_from_seed(ParameterSet set, ByteView seed);
// ML-DSA.KeyGen with a fresh seed; InsufficientRandomness when the source fails.
Result<KeyPair> generate(ParameterSet set);

// An expanded signing key. Move-only; its memory is wiped when it is dropped.
class SigningKey {
 public:
  struct Impl;

  // Expands a 32-byte seed (InvalidLength otherwise).
  static Result<SigningKey> from_seed(ParameterSet set, ByteView seed);
  // Decodes the standard's encoded secret key: InvalidLength for a wrong size,
  // SigningError when s1 or s2 holds a coefficient outside [-eta, eta].
  static Result<SigningKey> from_encoded(ParameterSet set, ByteView encoded);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  ParameterSet parameter_set() const;
  // The expansion itself, for the library's own signing code (Impl is opaque here).
  const Impl& impl() const { return *impl_; }

 private:
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An expanded public key; cheap to copy (the expansion is shared and immutable).
class VerifyingKey {
 public:
  struct Impl;

  // InvalidLength unless the key has the parameter set's public key size.
  static Result<VerifyingKey> decode(ParameterSet set, ByteView public_key);

  ParameterSet parameter_set() const;
  // The expansion itself, for the library's own verification code (Impl is opaque here).
  const Impl& impl() const { return *impl_; }

 private:
  explicit VerifyingKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// ML-DSA.Sign: pure ML-DSA over `message` with a context string of at most 255
// bytes (InvalidLength otherwise). rnd is the 32-byte hedge; kDeterministicRnd
// gives the deterministic variant.
Result<Bytes> sign(const SigningKey& key, ByteView message, ByteView context, Rnd rnd);
// The same from the 32-byte seed. The thread keeps the expansion of the seed it last signed
// with, so a signer signing again from the same seed does not expand it again.
Result<Bytes> sign(ParameterSet set, ByteView seed, ByteView message, ByteView context, Rnd rnd);
// Two signatures under one key, each as sign() makes it with its own hedge: the two
// messages are hashed side by side, so two long messages cost about what one costs.
Result<std::array<Bytes, 2>> sign_pair(const SigningKey& key, ByteView first, ByteView second, ByteView context,
                                       Rnd rnd_first, Rnd rnd_second);

// ML-DSA.Sign_internal on an already formatted message M'.
Bytes sign_internal(const SigningKey& key, ByteView formatted_message, Rnd rnd);
// Sign_internal from the message representative mu = H(tr || M', 64).
Bytes sign_mu(const SigningKey& key, Mu mu, Rnd rnd);

// ML-DSA.Verify: success, InvalidLength (context longer than 255 bytes, or a
// signature or public key of the wrong size) or InvalidSignature.
Result<void> verify(const VerifyingKey& key, ByteView message, ByteView context, ByteView signature);
Result<void> verify(ParameterSet set, ByteView public_key, ByteView message, ByteView context, ByteView signature);

// ML-DSA.Verify_internal on a formatted message M', and from mu directly.
Result<void> verify_internal(const VerifyingKey& key, ByteView formatted_message, ByteView signature);
Result<void> verify_mu(const VerifyingKey& key, Mu mu, ByteView signature);

}  // namespace venlox::crypto::mldsa
