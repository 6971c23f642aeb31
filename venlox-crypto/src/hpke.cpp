/*
 * Runs HPKE base mode on top of the KEM table and the labelled HKDF steps. A set-up resolves the
 * suite, lets the KEM produce or recover the shared secret, and passes that with the digested info
 * to key_schedule(), which fills an HpkeContext. Messages then go through next_message(), which
 * derives each nonce from the context's sequence number, so both sides must process them in the
 * same order. The one-shot calls build a context, use it once and drop it.
 */
#include "venlox/crypto/hpke.hpp"

#include <limits>
#include <optional>

#include "hpke_labeled.hpp"

namespace venlox::crypto {
namespace {

// First byte of the key schedule context. Sender and receiver must use the same value, or their
// keys, nonces and exporter secrets differ.
constexpr std::uint8_t kModeBase = 0x00;

std::optional<HashAlg> kdf_hash(HpkeKdfId id) {
  switch (id) {
    case HpkeKdfId::HkdfSha256: return HashAlg::Sha256;
    case HpkeKdfId::HkdfSha384: return HashAlg::Sha384;
    case HpkeKdfId::HkdfSha512: return HashAlg::Sha512;
  }
  // Reached when an id was cast from a number that matches no enumerator; resolve() turns it into
  // UnsupportedKdf.
  return std::nullopt;
}

// The AEAD behind an id; nullopt for export-only (and unknown values, refused earlier).
std::optional<AeadAlg> aead_alg(HpkeAeadId id) {
  switch (id) {
    case HpkeAeadId::Aes128Gcm: return AeadAlg::Aes128Gcm;
    case HpkeAeadId::Aes256Gcm: return AeadAlg::Aes256Gcm;
    case HpkeAeadId::ChaCha20Poly1305: return AeadAlg::ChaCha20Poly1305;
    case HpkeAeadId::ExportOnly: return std::nullopt;
  }
  return std::nullopt;
}

// The suite's parts, resolved once per set-up.
struct ResolvedSuite {
  // Points at a static table entry, so nothing here owns or frees it.
  const HpkeKem* kem;
  HashAlg kdf;
  // Empty means export-only once resolve() has succeeded; key_schedule() then derives no key or
  // nonce.
  std::optional<AeadAlg> aead;
};

Result<ResolvedSuite> resolve(const HpkeSuite& suite) {
  const HpkeKem* kem = hpke_kem(suite.kem);
  if (!kem) return std::unexpected(CryptoError::UnsupportedCiphersuite);
  auto kdf = kdf_hash(suite.kdf);
  if (!kdf) return std::unexpected(CryptoError::UnsupportedKdf);
  auto aead = aead_alg(suite.aead);
  // aead_alg() answers nullopt both for export-only and for an unknown id, so the id itself has to
  // tell the valid case from the error.
  if (!aead && suite.aead != HpkeAeadId::ExportOnly) return std::unexpected(CryptoError::UnsupportedAeadAlgorithm);
  return ResolvedSuite{kem, *kdf, aead};
}

// Ten bytes: four for the label, then two big-endian bytes for each id. It goes into every
// labelled step of the key schedule, so changing one id of the suite changes all derived values.
Bytes hpke_suite_id(const HpkeSuite& suite) {
  Bytes out(as_bytes("HPKE").begin(), as_bytes("HPKE").end());
  detail::append_u16(out, static_cast<std::uint16_t>(suite.kem));
  detail::append_u16(out, static_cast<std::uint16_t>(suite.kdf));
  detail::append_u16(out, static_cast<std::uint16_t>(suite.aead));
  return out;
}

// Whether a context will be asked for exported secrets; a one-shot seal or open never is,
// and leaves the exporter secret empty rather than paying for its derivation.
enum class Exporter : bool { Skip, Derive };

// KeySchedule for the base mode (empty psk and psk_id), with the info already digested.
Result<HpkeContext> key_schedule(const HpkeSuite& suite, const ResolvedSuite& parts, ByteView shared_secret,
                                 ByteView info_hash, Exporter exporter_use) {
  const Bytes suite_id = hpke_suite_id(suite);
  const SecretBytes psk_id_hash = detail::labeled_extract(parts.kdf, suite_id, {}, "psk_id_hash", {});
  // Starts as the single mode byte and grows to mode || psk_id_hash || info_hash, 65 bytes with
  // SHA-256 (1 + 32 + 32). The order is part of the key derivation and must match the peer's.
  Bytes context{kModeBase};
  detail::append(context, psk_id_hash);
  detail::append(context, info_hash);
  // The shared secret goes in as the salt and the empty psk as the input keying material, not the
  // other way round.
  const SecretBytes secret = detail::labeled_extract(parts.kdf, suite_id, shared_secret, "secret", {});

  // Key, base nonce and exporter secret start empty and stay so when their derivation is skipped;
  // the sequence starts at 0.
  HpkeContext out{suite, {}, {}, {}, 0};
  if (parts.aead) {
    auto key = detail::labeled_expand(parts.kdf, suite_id, secret, "key", context, aead_key_length(*parts.aead));
    auto nonce = detail::labeled_expand(parts.kdf, suite_id, secret, "base_nonce", context, kAeadNonceLength);
    if (!key || !nonce) return std::unexpected(CryptoError::CryptoLibraryError);
    out.key = std::move(*key);
    out.base_nonce = std::move(*nonce);
  }
  if (exporter_use == Exporter::Skip) return out;
  auto exporter = detail::labeled_expand(parts.kdf, suite_id, secret, "exp", context, hash_length(parts.kdf));
  if (!exporter) return std::unexpected(CryptoError::CryptoLibraryError);
  out.exporter_secret = std::move(*exporter);
  return out;
}

// base_nonce XOR I2OSP(seq, Nn)
SecretBytes message_nonce(const SecretBytes& base_nonce, std::uint64_t sequence) {
  // Works on a copy because the context needs the unchanged base nonce for its later messages.
  SecretBytes nonce = base_nonce.clone();
  // XORs the sequence in big-endian order into the last eight bytes, so the nonce must have at
  // least eight. Sequence 0 yields the base nonce itself; 0x0102 changes the last byte by 0x02 and
  // the one before it by 0x01.
  for (std::size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

}  // namespace

// One message under the context's next nonce; the sequence advances only on success.
// `failure` is the error for every way it can fail.
template <class AeadOp>
Result<Bytes> next_message(HpkeContext& ctx, CryptoError failure, AeadOp aead_op, ByteView aad, ByteView input) {
  auto aead = aead_alg(ctx.suite.aead);
  // Refusing the largest sequence number keeps the increment below from wrapping to 0, which would
  // use the first nonce again under the same key. An export-only context also stops here, since it
  // has no AEAD.
  if (!aead || ctx.sequence == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(failure);
  auto output = aead_op(*aead, ctx.key, message_nonce(ctx.base_nonce, ctx.sequence), aad, input);
  // Returning before the increment means a ciphertext that fails to open does not use up a number,
  // so the receiver can still open the genuine message with that sequence.
  if (!output) return std::unexpected(failure);
  ++ctx.sequence;
  return output;
}

Result<Bytes> HpkeContext::seal(ByteView aad, ByteView plaintext) {
  return next_message(*this, CryptoError::HpkeEncryptionError, aead_seal, aad, plaintext);
}

// Opens only the ciphertext whose number is next: after two successful calls it expects the
// sender's third message, and a skipped or repeated one fails.
Result<Bytes> HpkeContext::open(ByteView aad, ByteView ciphertext) {
  return next_message(*this, CryptoError::HpkeDecryptionError, aead_open, aad, ciphertext);
}

// Leaves the sequence alone, so it can be called between messages and gives the same secret again
// for the same context and length. On a context set up with Exporter::Skip the empty
// exporter_secret is shorter than a hash, which HKDF refuses, and the call ends in ExporterError.
Result<SecretBytes> HpkeContext::export_secret(ByteView exporter_context, std::size_t length) const {
  auto kdf = kdf_hash(suite.kdf);
  if (!kdf) return std::unexpected(CryptoError::UnsupportedKdf);
  // HKDF's own limit, 8160 bytes with SHA-256 (255 * 32).
  if (length > 255 * hash_length(*kdf)) return std::unexpected(CryptoError::ExporterError);
  auto secret = detail::labeled_expand(*kdf, hpke_suite_id(suite), exporter_secret, "sec", exporter_context, length);
  if (!secret) return std::unexpected(CryptoError::ExporterError);
  return secret;
}

// Depends on no key, so one result can serve many recipients as long as suite and info stay the
// same. The suite travels with the digest because its ids are hashed into it; pairing the value
// with another suite would give keys the peer cannot derive.
Result<HpkeInfoHash> hpke_info_hash(const HpkeSuite& suite, ByteView info) {
  auto parts = resolve(suite);
  if (!parts) return std::unexpected(parts.error());
  SecretBytes digest = detail::labeled_extract(parts->kdf, hpke_suite_id(suite), {}, "info_hash", info);
  return HpkeInfoHash{suite, Bytes(digest.view().begin(), digest.view().end())};
}

namespace {

// The sender's side once the KEM has answered.
Result<HpkeSenderSetup> setup_sender(const HpkeInfoHash& info, const ResolvedSuite& parts,
                                     Result<HpkeEncapsulation> encapsulated, Exporter exporter_use) {
  // Failures of the KEM or the key schedule are folded into SenderSetupError, while an unsupported
  // suite keeps its own error from resolve().
  if (!encapsulated) return std::unexpected(CryptoError::SenderSetupError);
  auto context = key_schedule(info.suite, parts, encapsulated->shared_secret, info.value, exporter_use);
  if (!context) return std::unexpected(CryptoError::SenderSetupError);
  return HpkeSenderSetup{std::move(encapsulated->enc), std::move(*context)};
}

Result<HpkeSenderSetup> setup_sender(const HpkeInfoHash& info, ByteView public_key, ByteView ikm_e,
                                     Exporter exporter_use) {
  auto parts = resolve(info.suite);
  if (!parts) return std::unexpected(parts.error());
  // An empty ikm_e makes the KEM draw fresh randomness; a non-empty one fixes the encapsulation.
  return setup_sender(info, *parts, parts->kem->encap(public_key, ikm_e), exporter_use);
}

// One message sealed under a fresh sender context.
Result<HpkeCiphertext> seal_once(Result<HpkeSenderSetup> setup, ByteView aad, ByteView plaintext) {
  if (!setup) return std::unexpected(setup.error());
  // The context is new and used once, so this message takes sequence 0 and its nonce is the base
  // nonce. Distinct messages stay apart because each set-up has its own encapsulated secret.
  auto ciphertext = setup->context.seal(aad, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return HpkeCiphertext{std::move(setup->enc), std::move(*ciphertext)};
}

Result<HpkeSenderSetup> setup_sender(const HpkeSuite& suite, ByteView public_key, ByteView info, ByteView ikm_e,
                                     Exporter exporter_use) {
  auto digest = hpke_info_hash(suite, info);
  if (!digest) return std::unexpected(digest.error());
  return setup_sender(*digest, public_key, ikm_e, exporter_use);
}

Result<HpkeContext> setup_receiver(const HpkeInfoHash& info, ByteView enc, ByteView private_key,
                                   Exporter exporter_use) {
  auto parts = resolve(info.suite);
  if (!parts) return std::unexpected(parts.error());
  // The private key must be in the serialized form of this suite's KEM, which for the lattice KEMs
  // is the seed.
  auto shared_secret = parts->kem->decap(enc, private_key);
  if (!shared_secret) return std::unexpected(CryptoError::ReceiverSetupError);
  auto context = key_schedule(info.suite, *parts, *shared_secret, info.value, exporter_use);
  if (!context) return std::unexpected(CryptoError::ReceiverSetupError);
  return context;
}

Result<HpkeContext> setup_receiver(const HpkeSuite& suite, ByteView enc, ByteView private_key, ByteView info,
                                   Exporter exporter_use) {
  auto digest = hpke_info_hash(suite, info);
  if (!digest) return std::unexpected(digest.error());
  return setup_receiver(*digest, enc, private_key, exporter_use);
}

}  // namespace

// The caller keeps this context and may export from it, so the exporter secret is derived here.
Result<HpkeSenderSetup> hpke_setup_base_s(const HpkeSuite& suite, ByteView public_key, ByteView info,
                                          ByteView ikm_e) {
  return setup_sender(suite, public_key, info, ikm_e, Exporter::Derive);
}

Result<HpkeContext> hpke_setup_base_r(const HpkeSuite& suite, ByteView enc, ByteView private_key, ByteView info) {
  return setup_receiver(suite, enc, private_key, info, Exporter::Derive);
}

Result<HpkeCiphertext> hpke_seal(const HpkeInfoHash& info, ByteView public_key, ByteView aad, ByteView plaintext,
                                 ByteView ikm_e) {
  return seal_once(setup_sender(info, public_key, ikm_e, Exporter::Skip), aad, plaintext);
}

// Returns one result per item, in item order. A bad public key fails only its own slot, whereas an
// unsupported suite puts the same error in every slot.
std::vector<Result<HpkeCiphertext>> hpke_seal_each(const HpkeInfoHash& info, std::span<const HpkeSealItem> items) {
  std::vector<Result<HpkeCiphertext>> out;
  out.reserve(items.size());
  auto parts = resolve(info.suite);
  if (!parts) {
    out.assign(items.size(), std::unexpected(parts.error()));
    return out;
  }
  std::vector<Result<HpkeEncapsulation>> encapsulated;
  // Empty for KEMs without a batch routine; those take the loop below with an empty ikm, so each
  // item gets its own randomness.
  if (parts->kem->encap_each) {
    std::vector<ByteView> public_keys;
    public_keys.reserve(items.size());
    for (const auto& item : items) public_keys.push_back(item.public_key);
    // Has to answer one entry per key in the same order, because the sealing loop pairs
    // encapsulated[i] with items[i].
    encapsulated = parts->kem->encap_each(public_keys);
  } else {
    encapsulated.reserve(items.size());
    for (const auto& item : items) encapsulated.push_back(parts->kem->encap(item.public_key, {}));
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    out.push_back(seal_once(setup_sender(info, *parts, std::move(encapsulated[i]), Exporter::Skip), items[i].aad,
                            items[i].plaintext));
  return out;
}

// Digests the info on each call; a caller sealing repeatedly under the same info saves that work
// with the HpkeInfoHash overload.
Result<HpkeCiphertext> hpke_seal(const HpkeSuite& suite, ByteView public_key, ByteView info, ByteView aad,
                                 ByteView plaintext, ByteView ikm_e) {
  auto digest = hpke_info_hash(suite, info);
  if (!digest) return std::unexpected(digest.error());
  return hpke_seal(*digest, public_key, aad, plaintext, ikm_e);
}

Result<Bytes> hpke_open(const HpkeInfoHash& info, ByteView kem_output, ByteView private_key, ByteView aad,
                        ByteView ciphertext) {
  auto context = setup_receiver(info, kem_output, private_key, Exporter::Skip);
  if (!context) return std::unexpected(context.error());
  return context->open(aad, ciphertext);
}

Result<Bytes> hpke_open(const HpkeSuite& suite, ByteView kem_output, ByteView private_key, ByteView info, ByteView aad,
                        ByteView ciphertext) {
  auto digest = hpke_info_hash(suite, info);
  if (!digest) return std::unexpected(digest.error());
  return hpke_open(*digest, kem_output, private_key, aad, ciphertext);
}

// Sends no message, only enc, so it also works with an export-only suite.
Result<HpkeExported> hpke_send_export(const HpkeSuite& suite, ByteView public_key, ByteView info,
                                      ByteView exporter_context, std::size_t length, ByteView ikm_e) {
  auto setup = hpke_setup_base_s(suite, public_key, info, ikm_e);
  if (!setup) return std::unexpected(setup.error());
  auto secret = setup->context.export_secret(exporter_context, length);
  if (!secret) return std::unexpected(secret.error());
  return HpkeExported{std::move(setup->enc), std::move(*secret)};
}

// Must be given the sender's exporter context and length. The length is part of the labelled info,
// so 32 exported bytes are not the first half of 64.
Result<SecretBytes> hpke_receive_export(const HpkeSuite& suite, ByteView kem_output, ByteView private_key,
                                        ByteView info, ByteView exporter_context, std::size_t length) {
  auto context = hpke_setup_base_r(suite, kem_output, private_key, info);
  if (!context) return std::unexpected(context.error());
  return context->export_secret(exporter_context, length);
}

}  // namespace venlox::crypto
