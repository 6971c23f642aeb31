#pragma once
// The epoch key schedule: joiner, PSK, welcome and epoch secrets and the nine secrets
// derived from the epoch secret; transcript hashes, the confirmation tag and the exporter;
// and the store of recent resumption PSKs.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/errors.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/group_context.hpp"
#include "grovekit/storage.hpp"

namespace grovekit {

// KDF.Extract(init secret, commit secret or zeros), then ExpandWithLabel(.., "joiner", context, Nh).
CryptoResult<Secret> derive_joiner_secret(Ciphersuite suite, const Secret& init_secret,
                                          std::optional<Secret> commit_secret, ByteView serialized_group_context);

using PskList = std::vector<std::pair<PreSharedKeyId, Secret>>;

// The PSK secret of an ordered list (the zero vector for none). Consumes the list.
std::expected<Secret, PskCheckError> compute_psk_secret(Ciphersuite suite, PskList psks);

class ResumptionPskStore {
 public:
  explicit ResumptionPskStore(std::size_t max_number_of_secrets = 32) : max_(max_number_of_secrets) {}
  // A store read back as it was kept, cursor included, so the next add replaces the
  // entry it would have replaced before.
  static ResumptionPskStore restore(std::size_t max_number_of_secrets, std::vector<std::pair<std::uint64_t, Secret>> entries,
                                    std::size_t cursor) {
    ResumptionPskStore store(max_number_of_secrets);
    store.entries_ = std::move(entries);
    store.cursor_ = cursor;
    return store;
  }
  // Appends, or replaces the oldest entry once full; a capacity of 0 keeps nothing.
  void add(std::uint64_t epoch, Secret psk);
  // The first entry of that epoch, in list order.
  const Secret* get(std::uint64_t epoch) const;
  std::size_t max_number_of_secrets() const { return max_; }
  const std::vector<std::pair<std::uint64_t, Secret>>& entries() const { return entries_; }
  std::size_t cursor() const { return cursor_; }

 private:
  std::size_t max_;
  std::vector<std::pair<std::uint64_t, Secret>> entries_;
  std::size_t cursor_ = 0;
};

// Looks each id up: resumption ids in the store by epoch, external ids through storage.
std::expected<PskList, PskCheckError> load_psks(StorageProvider& storage, const ResumptionPskStore& store,
                                                const std::vector<PreSharedKeyId>& ids);

struct EpochSecretSet {
  Secret init_secret;
  Secret sender_data_secret;
  Secret encryption_secret;
  Secret exporter_secret;
  Secret epoch_authenticator;
  Secret external_secret;
  Secret confirmation_key;
  Secret membership_key;
  Secret resumption_psk;
};

struct GroupEpochSecrets {
  Secret init_secret;
  Secret exporter_secret;
  Secret epoch_authenticator;
  Secret external_secret;
  Secret resumption_psk;
};

// A failed key-schedule step: called in the wrong state (naming the state it expected) or
// a failed derivation.
struct KeyScheduleError {
  enum class Kind : std::uint8_t { InvalidState, Crypto };
  Kind kind;
  std::string_view expected_state;
  CryptoError crypto = CryptoError::CryptoLibraryError;
};

class EpochKeySchedule {
 public:
  enum class State : std::uint8_t { Initial, Context, Done };

  // intermediate = KDF.Extract(joiner secret, PSK secret); the PSK secret is consumed.
  static std::expected<EpochKeySchedule, KeyScheduleError> init(Ciphersuite suite, const Secret& joiner_secret,
                                                                Secret psk_secret);
  std::expected<Secret, KeyScheduleError> welcome_secret() const;
  std::expected<void, KeyScheduleError> add_context(ByteView serialized_group_context);
  std::expected<EpochSecretSet, KeyScheduleError> epoch_secrets();
  State state() const { return state_; }

 private:
  EpochKeySchedule(Ciphersuite suite, Secret intermediate)
      : suite_(suite), intermediate_(std::move(intermediate)) {}
  Ciphersuite suite_;
  std::optional<Secret> intermediate_;
  std::optional<Secret> epoch_secret_;
  State state_ = State::Initial;
};

// A step taken in the wrong state reads as one internal error to callers (the state it
// expected is dropped); a failed derivation keeps its crypto error.
template <class T>
std::expected<T, InternalLibraryError> map_key_schedule_error(std::expected<T, KeyScheduleError> r) {
  if (!r && r.error().kind == KeyScheduleError::Kind::Crypto)
    return std::unexpected(InternalLibraryError::crypto_error(r.error().crypto));
  if (!r) return std::unexpected(InternalLibraryError::custom("Using the key schedule in the wrong state"));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

struct MlsGroup;
struct ProposalOutcome;

// The exporter context of the external init secret: the MLS 1.0 label, and a reserved one
// for any other protocol version (such a group never agrees with an MLS 1.0 member).
std::string_view external_init_label(ProtocolVersion version);

// A member's side of an external commit: the external key pair derived from the epoch's
// external secret opens the joiner's KEM output, and Nh bytes are exported from it.
// Failures keep the crypto error kind (ReceiverSetupError, ExporterError).
CryptoResult<Secret> external_init_secret(Ciphersuite suite, ProtocolVersion version, const Secret& external_secret,
                                          ByteView kem_output);

// The next epoch's secrets for a received commit: init secret (the epoch's own, or the
// external init of an ExternalInit proposal), joiner secret over the commit secret (zeros
// when absent), the PSKs the commit names, then the epoch secrets over the new context.
// The applied proposals and the commit secret are consumed.
std::expected<EpochSecretSet, StageCommitError> derive_commit_epoch_secrets(
    const MlsGroup& group, StorageProvider& storage, ProposalOutcome applied, const GroupEpochSecrets& current,
    std::optional<Secret> commit_secret, ByteView serialized_group_context);

// Every non-default extension of `list` has its type among `types` (a leaf's capabilities).
bool leaf_supports_group_context_extensions(const std::vector<ExtensionType>& types, const Extensions& list);

// Splits off the secrets the group state keeps; the rest feed the message secrets.
GroupEpochSecrets take_group_epoch_secrets(EpochSecretSet& set);

// Hash(interim transcript hash || wire format || FramedContent || signature); commits only.
std::expected<Bytes, InternalLibraryError> compute_confirmed_transcript_hash(Ciphersuite suite,
                                                                             ByteView interim_transcript_hash,
                                                                             const AuthenticatedContent& content);
// Hash(confirmed transcript hash || confirmation tag as a vector).
CodecResult<Bytes> compute_interim_transcript_hash(Ciphersuite suite, ByteView confirmed_transcript_hash,
                                                   ByteView confirmation_tag);
Bytes confirmation_tag(Ciphersuite suite, const Secret& confirmation_key, ByteView confirmed_transcript_hash);

// MLS-Exporter(label, context, length) over the exporter secret.
CryptoResult<Secret> mls_export_secret(Ciphersuite suite, const Secret& exporter_secret, std::string_view label,
                                       ByteView context, std::size_t length);

}  // namespace grovekit
