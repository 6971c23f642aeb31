/*
 * Signs and verifies under several signature schemes and stores key pairs as JSON text. A key pair
 * keeps its private key in short form and expands it once, at the first Ed25519 or ML-DSA
 * signature; ECDSA uses the stored scalar directly. Verification dispatches on the scheme and
 * caches expanded ML-DSA public keys for the whole process. The labelled functions encode a label
 * with the content before signing, and verification has to be given the same label. Some schemes
 * have a name here but can neither sign nor verify.
 */
#include "grovekit/signature.hpp"

#include "grovekit/stored_json.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "venlox/crypto/ecdsa.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace grovekit {

namespace vc = venlox::crypto;
using SS = SignatureScheme;

namespace {

struct SchemeName {
  SS scheme;
  std::string_view name;
};
// These names are written into stored key pairs and looked up on reading, so an entry must keep
// its spelling. ECDSA_SECP521R1_SHA512 and ED448 are listed although neither helper below maps
// them to a curve or parameter set.
constexpr std::array<SchemeName, 8> kSchemeNames = {{
    {SS::ECDSA_SECP256R1_SHA256, "ECDSA_SECP256R1_SHA256"},
    {SS::ECDSA_SECP384R1_SHA384, "ECDSA_SECP384R1_SHA384"},
    {SS::ECDSA_SECP521R1_SHA512, "ECDSA_SECP521R1_SHA512"},
    {SS::ED25519, "ED25519"},
    {SS::ED448, "ED448"},
    {SS::MLDSA44, "MLDSA44"},
    {SS::MLDSA65, "MLDSA65"},
    {SS::MLDSA87, "MLDSA87"},
}};

// Same for every key pair and never to change once pairs are stored.
constexpr std::string_view kKeyPairIdLabel = "venlox-signature-pair:";
static_assert(kKeyPairIdLabel.size() == 22);

// Empty for P-521 as well as for schemes that are not ECDSA; callers then try the next kind of
// scheme and finally report an error.
std::optional<vc::EcCurve> ecdsa_curve(SS s) {
  if (s == SS::ECDSA_SECP256R1_SHA256) return vc::EcCurve::P256;
  if (s == SS::ECDSA_SECP384R1_SHA384) return vc::EcCurve::P384;
  return std::nullopt;
}

namespace md = vc::mldsa;

std::optional<md::ParameterSet> mldsa_set(SS s) {
  switch (s) {
    case SS::MLDSA44: return md::ParameterSet::MlDsa44;
    case SS::MLDSA65: return md::ParameterSet::MlDsa65;
    case SS::MLDSA87: return md::ParameterSet::MlDsa87;
    default: return std::nullopt;
  }
}

// One process-wide cache of expanded verifying keys per parameter set. The lock is
// held only for a lookup or a clear-and-insert, never while a key is expanded.
class VerifyingKeyCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Returns a copy, because an insert from another thread may empty the map as soon as the lock is
  // released.
  std::optional<md::VerifyingKey> find(ByteView public_key) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(Bytes(public_key.begin(), public_key.end()));
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void insert(ByteView public_key, const md::VerifyingKey& key) {
    std::lock_guard lock(mutex_);
    // The size is tested without looking for the key, so a full cache is emptied even when the key
    // is already in it. After a 65th distinct key only that one remains.
    if (keys_.size() >= kCapacity) keys_.clear();  // emptied wholesale, which bounds memory
    keys_.insert_or_assign(Bytes(public_key.begin(), public_key.end()), key);
  }

 private:
  std::mutex mutex_;
  std::map<Bytes, md::VerifyingKey> keys_;
};

// The enum's numeric value is the index, so the three sets must keep the values 0 to 2. The local
// static is initialised once, even when several threads arrive together.
VerifyingKeyCache& cache_for(md::ParameterSet set) {
  static VerifyingKeyCache caches[3];
  return caches[static_cast<std::size_t>(set)];
}

// Lengths are checked first, so a key of the wrong size never reaches the cache. Two threads that
// miss at once both decode the key, and the later insert replaces the earlier with an equal one.
CryptoResult<void> mldsa_verify(md::ParameterSet set, ByteView message, ByteView public_key, ByteView signature) {
  if (public_key.size() != md::public_key_size(set) || signature.size() != md::signature_size(set))
    return std::unexpected(CryptoError::InvalidLength);
  VerifyingKeyCache& cache = cache_for(set);
  auto key = cache.find(public_key);
  if (!key) {
    auto decoded = md::VerifyingKey::decode(set, public_key);
    if (!decoded) return std::unexpected(CryptoError::InvalidLength);
    // The insert copies the key, so it must come before the move below. The key is cached whether
    // or not the signature then proves valid.
    cache.insert(public_key, *decoded);
    key = std::move(*decoded);
  }
  if (!md::verify(*key, message, {}, signature)) return std::unexpected(CryptoError::InvalidSignature);
  return {};
}

// A hedged attempt that fails also falls through to the deterministic one, so SigningError is
// returned only when the latter fails.
CryptoResult<Bytes> mldsa_sign(const md::SigningKey& key, ByteView message) {
  std::array<std::uint8_t, md::kRndSize> rnd{};
  // Hedged signing with fresh randomness; deterministic signing when the source fails.
  if (vc::random_fill(rnd)) {
    auto sig = md::sign(key, message, {}, md::Rnd(rnd));
    // Wiped before the result is looked at, so the randomness is cleared on success and failure
    // alike.
    vc::secure_wipe(rnd.data(), rnd.size());
    if (sig) return sig;
  }
  auto sig = md::sign(key, message, {}, md::Rnd(md::kDeterministicRnd));
  if (!sig) return std::unexpected(CryptoError::SigningError);
  return sig;
}

// Both signatures hedged with fresh randomness of their own; deterministic when the source fails.
CryptoResult<std::array<Bytes, 2>> mldsa_sign_pair(const md::SigningKey& key, ByteView first, ByteView second) {
  // One fill serves both signatures: the first half goes to the first message and the second half
  // to the second.
  std::array<std::uint8_t, 2 * md::kRndSize> rnd{};
  if (vc::random_fill(rnd)) {
    auto sigs = md::sign_pair(key, first, second, {}, md::Rnd(rnd.data(), md::kRndSize),
                              md::Rnd(rnd.data() + md::kRndSize, md::kRndSize));
    vc::secure_wipe(rnd.data(), rnd.size());
    if (sigs) return sigs;
  }
  auto sigs = md::sign_pair(key, first, second, {}, md::Rnd(md::kDeterministicRnd), md::Rnd(md::kDeterministicRnd));
  if (!sigs) return std::unexpected(CryptoError::SigningError);
  return sigs;
}

}  // namespace

// The fallback for signers without a joint method: two separate signatures, where a failure of
// either one discards both.
CryptoResult<std::array<Bytes, 2>> Signer::sign_pair(ByteView first, ByteView second) const {
  GK_TRY(a, sign(first));
  GK_TRY(b, sign(second));
  return std::array<Bytes, 2>{std::move(a), std::move(b)};
}

// A scheme outside the table gives "Unknown", which signature_scheme_from_name does not accept
// back.
std::string_view signature_scheme_name(SignatureScheme scheme) {
  for (const auto& s : kSchemeNames)
    if (s.scheme == scheme) return s.name;
  return "Unknown";
}

std::optional<SignatureScheme> signature_scheme_from_name(std::string_view name) {
  for (const auto& s : kSchemeNames)
    if (s.name == name) return s.scheme;
  return std::nullopt;
}

// ECDSA pairs hold the private scalar, while Ed25519 and ML-DSA pairs hold only the seed, which is
// expanded at signing time. P-521 and Ed448 fall through to the error at the end.
CryptoResult<SignatureKeyPair> generate_signature_key_pair(SignatureScheme scheme) {
  if (auto curve = ecdsa_curve(scheme)) {
    auto kp = vc::ec_generate(*curve);
    if (!kp) return std::unexpected(kp.error());
    return SignatureKeyPair(std::move(kp->private_key), std::move(kp->public_key), scheme);
  }
  if (scheme == SS::ED25519) {
    auto kp = vc::ed25519_generate();
    if (!kp) return std::unexpected(kp.error());
    return SignatureKeyPair(Secret(kp->seed.view()), Bytes(kp->public_key.begin(), kp->public_key.end()), scheme);
  }
  if (auto set = mldsa_set(scheme)) {
    auto kp = md::generate(*set);
    if (!kp) return std::unexpected(kp.error());
    return SignatureKeyPair(Secret(kp->seed.view()), std::move(kp->public_key), scheme);
  }
  return std::unexpected(CryptoError::UnsupportedSignatureScheme);
}

// Held through a shared pointer, so a pair can move although a once_flag cannot. One flag is
// enough for both fields because a pair has a single scheme and fills at most one of them.
struct SignatureKeyPair::WorkingKey {
  std::once_flag made;
  // The expansion's outcome; empty when the stored private key does not expand.
  std::optional<vc::Ed25519SigningKey> ed25519;
  std::optional<md::SigningKey> mldsa;
};

namespace {

// The ML-DSA key expanded from the seed at the first signature; null when the seed does not expand.
const md::SigningKey* expanded_mldsa_key(auto& working, md::ParameterSet set, ByteView seed) {
  if (seed.size() != md::kSeedSize) return nullptr;
  // The first caller expands the key while others wait. A failed expansion is not tried again: the
  // lambda returns normally, the flag counts as done, and later calls find the field empty and get
  // null.
  std::call_once(working.made, [&] {
    if (auto key = md::SigningKey::from_seed(set, seed)) working.mldsa.emplace(std::move(*key));
  });
  return working.mldsa ? &*working.mldsa : nullptr;
}

}  // namespace

SignatureKeyPair::SignatureKeyPair(Secret private_key, Bytes public_key, SignatureScheme scheme)
    : private_(std::move(private_key)),
      public_(std::move(public_key)),
      scheme_(scheme),
      working_(std::make_shared<WorkingKey>()) {}
// A moved-from pair has no working key left, which is why sign and sign_pair test working_ before
// using it.
SignatureKeyPair::SignatureKeyPair(SignatureKeyPair&&) noexcept = default;
SignatureKeyPair& SignatureKeyPair::operator=(SignatureKeyPair&&) noexcept = default;
SignatureKeyPair::~SignatureKeyPair() = default;

// Each failure comes back as SigningError, whatever its cause. The method is const although the
// first signature fills in the working key; call_once makes concurrent first calls share one
// expansion.
CryptoResult<Bytes> SignatureKeyPair::sign(ByteView message) const {
  if (scheme_ == SS::ED25519) {
    if (private_.size() != vc::kEd25519SeedLength || !working_) return std::unexpected(CryptoError::SigningError);
    std::call_once(working_->made, [&] {
      if (auto key = vc::Ed25519SigningKey::from_seed(private_)) working_->ed25519.emplace(std::move(*key));
    });
    if (!working_->ed25519) return std::unexpected(CryptoError::SigningError);
    const auto sig = working_->ed25519->sign(message);
    return Bytes(sig.begin(), sig.end());
  }
  if (auto curve = ecdsa_curve(scheme_)) {
    // read_stored_text accepts a private key of any length, so a stored pair with the wrong length
    // is caught here.
    if (private_.size() != vc::ec_scalar_length(*curve)) return std::unexpected(CryptoError::SigningError);
    auto sig = vc::ecdsa_sign(*curve, private_, message);
    if (!sig) return std::unexpected(CryptoError::SigningError);
    return sig;
  }
  if (auto set = mldsa_set(scheme_)) {
    const md::SigningKey* key = working_ ? expanded_mldsa_key(*working_, *set, private_.view()) : nullptr;
    if (!key) return std::unexpected(CryptoError::SigningError);
    return mldsa_sign(*key, message);
  }
  return std::unexpected(CryptoError::SigningError);
}

// Only ML-DSA has a joint path. The qualified call runs the base version, which calls sign twice,
// and does not come back to this override.
CryptoResult<std::array<Bytes, 2>> SignatureKeyPair::sign_pair(ByteView first, ByteView second) const {
  const auto set = mldsa_set(scheme_);
  if (!set) return Signer::sign_pair(first, second);
  const md::SigningKey* key = working_ ? expanded_mldsa_key(*working_, *set, private_.view()) : nullptr;
  if (!key) return std::unexpected(CryptoError::SigningError);
  return mldsa_sign_pair(*key, first, second);
}

// An unusable public key gives CryptoLibraryError, or InvalidLength under ML-DSA, and a signature
// that does not match gives InvalidSignature. verify_with_label folds them all into
// VerificationError.
CryptoResult<void> verify_scheme_signature(SignatureScheme scheme, ByteView message, ByteView public_key,
                                           ByteView signature) {
  if (scheme == SS::ED25519) {
    if (public_key.size() != vc::kEd25519PublicKeyLength || signature.size() != vc::kEd25519SignatureLength)
      return std::unexpected(CryptoError::CryptoLibraryError);
    auto ok = vc::ed25519_verify(public_key, message, signature);
    if (!ok) {
      return std::unexpected(ok.error() == CryptoError::InvalidPublicKey ? CryptoError::CryptoLibraryError
                                                                         : CryptoError::InvalidSignature);
    }
    return {};
  }
  if (auto curve = ecdsa_curve(scheme)) {
    if (!vc::ec_check_public_key(*curve, public_key)) return std::unexpected(CryptoError::CryptoLibraryError);
    if (!vc::ecdsa_verify(*curve, public_key, message, signature)) return std::unexpected(CryptoError::InvalidSignature);
    return {};
  }
  if (auto set = mldsa_set(scheme)) return mldsa_verify(*set, message, public_key, signature);
  return std::unexpected(CryptoError::UnsupportedSignatureScheme);
}

// Joins the public key, the label and the scheme code as two big-endian bytes, so a code of 0x0102
// ends the id in 01 02. The same key under two schemes therefore gets two ids.
Bytes signature_key_pair_id(ByteView public_key, SignatureScheme scheme) {
  Bytes id(public_key.begin(), public_key.end());
  id.insert(id.end(), kKeyPairIdLabel.begin(), kKeyPairIdLabel.end());
  const auto code = static_cast<std::uint16_t>(scheme);
  id.push_back(static_cast<std::uint8_t>(code >> 8));
  id.push_back(static_cast<std::uint8_t>(code));
  return id;
}

// The field names must match those in read_stored_text. The text contains the private key, so it
// is handed out as a Secret rather than a plain string.
Secret SignatureKeyPair::stored_text() const {
  JsonOut out;
  out.begin_object();
  out.key("private").bytes(private_.view());
  out.key("public").bytes(public_);
  out.key("signature_scheme").string(signature_scheme_name(scheme_));
  out.end_object();
  return std::move(out.take_secret().value());  // byte strings and names always have a text
}

// For callers that only need to know whether the text could be read; the reason is dropped.
std::optional<SignatureKeyPair> SignatureKeyPair::from_stored_text(ByteView text) {
  auto pair = read_stored_text(text);
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

// The field number passed to the callback is the position in kFields, so the switch cases and that
// array must change together.
std::expected<SignatureKeyPair, std::string> SignatureKeyPair::read_stored_text(ByteView text) {
  static constexpr FieldShape kFields[] = {{"private"}, {"public"}, {"signature_scheme"}};
  // Used only to word the error for an unknown scheme. The lookup itself goes through
  // kSchemeNames, so a new scheme has to be added to both lists.
  static constexpr VariantShape kSchemes[] = {
      {"ECDSA_SECP256R1_SHA256", VariantKind::Unit},
      {"ECDSA_SECP384R1_SHA384", VariantKind::Unit},
      {"ECDSA_SECP521R1_SHA512", VariantKind::Unit},
      {"ED25519", VariantKind::Unit},
      {"ED448", VariantKind::Unit},
      {"MLDSA44", VariantKind::Unit},
      {"MLDSA65", VariantKind::Unit},
      {"MLDSA87", VariantKind::Unit},
  };
  const RecordShape shape{"SignatureKeyPair", kFields, {}, true};
  JsonIn in(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  Secret private_key;
  Bytes public_key;
  std::string scheme_name;
  auto read = read_record(in, shape, [&](std::size_t field) -> JsonResult<void> {
    switch (field) {
      case 0: return assign_to(private_key, read_secret_byte_string(in));
      case 1: return assign_to(public_key, read_byte_string(in));
      default: return assign_to(scheme_name, in.string("a string"));
    }
  });
  if (!read) return std::unexpected(std::move(read.error().message));
  if (auto end = in.finish(); !end) return std::unexpected(std::move(end.error().message));
  auto scheme = signature_scheme_from_name(scheme_name);
  if (!scheme) return std::unexpected(unknown_variant(scheme_name, kSchemes).message);
  return SignatureKeyPair(std::move(private_key), std::move(public_key), *scheme);
}

// Because the label is part of the signed bytes, a signature made for one purpose does not verify
// under another label. The signer's own error is replaced by a general SigningError.
std::expected<Bytes, SignatureError> sign_with_label(const Signer& signer, std::string_view label, ByteView content) {
  const Bytes tbs = encode_sign_content(label, content);
  auto sig = signer.sign(tbs);
  if (!sig) return std::unexpected(SignatureError::of(SignatureError::SigningError));
  return std::move(*sig);
}

// Both contents are signed under the same label, and the results come back in the order of the
// arguments.
std::expected<std::array<Bytes, 2>, SignatureError> sign_pair_with_label(const Signer& signer, std::string_view label,
                                                                         ByteView first, ByteView second) {
  const Bytes a = encode_sign_content(label, first);
  const Bytes b = encode_sign_content(label, second);
  auto sigs = signer.sign_pair(a, b);
  if (!sigs) return std::unexpected(SignatureError::of(SignatureError::SigningError));
  return std::move(*sigs);
}

std::expected<void, SignatureError> verify_with_label(SignatureScheme scheme, ByteView public_key,
                                                      std::string_view label, ByteView content, ByteView signature) {
  const Bytes tbs = encode_sign_content(label, content);
  if (!verify_scheme_signature(scheme, tbs, public_key, signature))
    return std::unexpected(SignatureError::of(SignatureError::VerificationError));
  return {};
}

// read_credential must read the fields in this same order. The content stays raw bytes whatever
// the type code, so an unfamiliar type passes through unchanged.
void write_credential(Writer& w, const Credential& c) {
  w.u16(c.credential_type.code);
  w.vl_bytes(c.serialized_credential_content);
}

CodecResult<Credential> read_credential(Reader& r) {
  GK_TRY(type, r.u16());
  GK_TRY(content, r.vl_bytes());
  return Credential{{type}, std::move(content)};
}

}  // namespace grovekit
