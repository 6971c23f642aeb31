#pragma once
// Signature key pairs, signing and verification for every supported scheme, the
// labelled signing of MLS (SignWithLabel / VerifyWithLabel) and credentials.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/errors.hpp"
#include "grovekit/types.hpp"

namespace grovekit {

std::string_view signature_scheme_name(SignatureScheme scheme);
std::optional<SignatureScheme> signature_scheme_from_name(std::string_view name);

// Anything that signs with one fixed scheme.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual SignatureScheme signature_scheme() const = 0;
  // SigningError on failure (a handle may also report InvalidSignature or another crypto error).
  virtual CryptoResult<Bytes> sign(ByteView message) const = 0;
  // Two signatures, for a signer that can share work between them (ML-DSA hashes two long
  // messages side by side); by default one signature after the other.
  virtual CryptoResult<std::array<Bytes, 2>> sign_pair(ByteView first, ByteView second) const;
};

// A member's signing key pair. The private key wipes itself when dropped. For ML-DSA
// the private key is the 32-byte seed. The key's working form (the expanded ML-DSA key,
// the parsed Ed25519 key) is made at the first signature and kept, wiped on drop, so
// that later signatures do not expand the key again.
class SignatureKeyPair : public Signer {
 public:
  SignatureKeyPair(Secret private_key, Bytes public_key, SignatureScheme scheme);
  SignatureKeyPair(SignatureKeyPair&&) noexcept;
  SignatureKeyPair& operator=(SignatureKeyPair&&) noexcept;
  ~SignatureKeyPair() override;

  const Bytes& public_key() const { return public_; }
  ByteView private_key() const { return private_.view(); }
  SignatureScheme signature_scheme() const override { return scheme_; }
  CryptoResult<Bytes> sign(ByteView message) const override;
  CryptoResult<std::array<Bytes, 2>> sign_pair(ByteView first, ByteView second) const override;

  // The stored form, {"private":[...],"public":[...],"signature_scheme":"ED25519"}, as text
  // in a buffer that wipes itself: it holds the private key.
  Secret stored_text() const;
  // Reads the stored form or its three-element array form; none when malformed. The
  // private key is read straight into a wiping buffer.
  static std::optional<SignatureKeyPair> from_stored_text(ByteView text);
  // The same with the reader's error text when it does not read ("missing field `public`",
  // "duplicate field `private`", an unknown scheme name as an unknown variant, ...).
  static std::expected<SignatureKeyPair, std::string> read_stored_text(ByteView text);

 private:
  struct WorkingKey;

  Secret private_;
  Bytes public_;
  SignatureScheme scheme_;
  // Made once, on first use, by whichever thread signs first; shared by nothing else.
  std::shared_ptr<WorkingKey> working_;
};

// UnsupportedSignatureScheme for schemes without a signer.
CryptoResult<SignatureKeyPair> generate_signature_key_pair(SignatureScheme scheme);

// The storage identity: public key, a fixed 22-byte label, the scheme as big-endian uint16.
Bytes signature_key_pair_id(ByteView public_key, SignatureScheme scheme);

// UnsupportedSignatureScheme, CryptoLibraryError, InvalidLength or InvalidSignature.
CryptoResult<void> verify_scheme_signature(SignatureScheme scheme, ByteView message, ByteView public_key,
                                           ByteView signature);

std::expected<Bytes, SignatureError> sign_with_label(const Signer& signer, std::string_view label, ByteView content);
// Two contents signed under one label at once (see Signer::sign_pair).
std::expected<std::array<Bytes, 2>, SignatureError> sign_pair_with_label(const Signer& signer, std::string_view label,
                                                                         ByteView first, ByteView second);
std::expected<void, SignatureError> verify_with_label(SignatureScheme scheme, ByteView public_key,
                                                      std::string_view label, ByteView content, ByteView signature);

// A credential: its type and opaque content (the identity bytes for Basic).
struct Credential {
  CredentialType credential_type{CredentialType::kBasic};
  Bytes serialized_credential_content;

  static Credential basic(Bytes identity) { return {{CredentialType::kBasic}, std::move(identity)}; }
  friend bool operator==(const Credential&, const Credential&) = default;
};
void write_credential(Writer& w, const Credential& c);
CodecResult<Credential> read_credential(Reader& r);

struct CredentialWithKey {
  Credential credential;
  Bytes signature_key;
  bool differs(const CredentialWithKey& other) const { return !(credential == other.credential) || signature_key != other.signature_key; }
};

}  // namespace grovekit
