/*
 * Derives the secrets of a group epoch by the MLS key schedule, together with the transcript
 * hashes, confirmation tag and exported secrets that go with it. derive_commit_epoch_secrets runs
 * the chain for a commit: init secret and commit secret give the joiner secret, the pre-shared
 * keys fold into one PSK secret, and EpochKeySchedule turns the two into the new epoch's set.
 * EpochKeySchedule only moves forward: init, welcome_secret if wanted, add_context, then
 * epoch_secrets. The last two use up the secret they start from, so neither can be repeated.
 */
#include "grovekit/key_schedule.hpp"

#include "grovekit/group.hpp"

namespace grovekit {

// The init secret is the salt and the commit secret the input of the extract step. A commit
// without a path brings no commit secret; an all-zero one takes its place, as MLS lays down, so
// that members still agree on the result.
CryptoResult<Secret> derive_joiner_secret(Ciphersuite suite, const Secret& init_secret,
                                          std::optional<Secret> commit_secret, ByteView serialized_group_context) {
  const Secret zeros = zero_secret(suite);
  const Secret extracted = kdf_extract(suite, init_secret, commit_secret ? commit_secret->view() : zeros.view());
  return expand_with_label(suite, extracted, "joiner", serialized_group_context, suite_hash_length(suite));
}

// Folds the keys into one secret in list order. Each round extracts a key, expands it under its
// id, its index and the total count, and uses the result as salt over the previous round's secret.
// With keys A and B, round 0 mixes A into zeros and round 1 mixes B into that, so members must use
// the same order. An empty list gives the all-zero secret.
std::expected<Secret, PskCheckError> compute_psk_secret(Ciphersuite suite, PskList psks) {
  // Index and count are encoded in 16 bits: 65535 keys still fit, while a count of 65536 would
  // wrap to 0.
  if (psks.size() > 0xFFFF) return std::unexpected(PskCheckError::of(PskCheckError::TooManyKeys));
  const auto count = static_cast<std::uint16_t>(psks.size());
  const Secret zeros = zero_secret(suite);
  Secret psk_secret = zero_secret(suite);
  for (std::size_t i = 0; i < psks.size(); ++i) {
    const Secret extracted = kdf_extract(suite, zeros, psks[i].second);
    auto label = encode_with([&](Writer& w) {
      write_pre_shared_key_id(w, psks[i].first);
      w.u16(static_cast<std::uint16_t>(i));
      w.u16(count);
    });
    if (!label)
      return std::unexpected(PskCheckError::wrap(PskCheckError::Internal, InternalLibraryError::missing_bounds_check(label.error())));
    auto input = expand_with_label(suite, extracted, "derived psk", *label, suite_hash_length(suite));
    if (!input)
      return std::unexpected(PskCheckError::wrap(PskCheckError::Internal, InternalLibraryError::crypto_error(input.error())));
    psk_secret = kdf_extract(suite, *input, psk_secret);  // the previous value wipes itself
    psks[i].second.wipe();
  }
  return psk_secret;
}

std::string_view external_init_label(ProtocolVersion version) {
  return version.is_mls10() ? "MLS 1.0 external init secret" : "<Grovekit reserved; Don't use this.>";
}

// The existing member's side of an external commit: the HPKE key pair is derived again from the
// epoch's external secret, the KEM output opens a receiving context with empty info, and the init
// secret is exported from it. The joiner exports from its own end of that context, so label and
// length have to match on both sides.
CryptoResult<Secret> external_init_secret(Ciphersuite suite, ProtocolVersion version, const Secret& external_secret,
                                          ByteView kem_output) {
  GK_TRY(key_pair, derive_hpke_key_pair(suite, external_secret));
  auto context = venlox::crypto::hpke_setup_base_r(suite_hpke_parameters(suite), kem_output, key_pair.private_key, {});
  if (!context) return std::unexpected(CryptoError::ReceiverSetupError);
  auto exported = context->export_secret(venlox::crypto::as_bytes(external_init_label(version)), suite_hash_length(suite));
  if (!exported) return std::unexpected(CryptoError::ExporterError);
  return std::move(*exported);
}

// `current` is only read, so a failure here leaves the present epoch's secrets as they were.
// Trouble with loading or folding the pre-shared keys is reported as Psk, and crypto or key
// schedule failures as Internal.
std::expected<EpochSecretSet, StageCommitError> derive_commit_epoch_secrets(
    const MlsGroup& group, StorageProvider& storage, ProposalOutcome applied, const GroupEpochSecrets& current,
    std::optional<Secret> commit_secret, ByteView serialized_group_context) {
  using E = StageCommitError;
  const auto library = [](InternalLibraryError e) { return std::unexpected(E::wrap(E::Internal, std::move(e))); };
  const Ciphersuite suite = group.ciphersuite();
  std::optional<Secret> exported;
  // An external joiner does not know the current init secret, so the one exported from its KEM
  // output replaces it.
  if (applied.external_init) {
    auto init = external_init_secret(suite, group.public_group.group_context.version, current.external_secret,
                                     *applied.external_init);
    if (!init) return library(InternalLibraryError::crypto_error(init.error()));
    exported = std::move(*init);
  }
  auto joiner = derive_joiner_secret(suite, exported ? *exported : current.init_secret, std::move(commit_secret),
                                     serialized_group_context);
  exported.reset();  // wipes the exported init secret
  if (!joiner) return library(InternalLibraryError::crypto_error(joiner.error()));
  auto psks = load_psks(storage, group.resumption_psk_store, applied.psks);
  if (!psks) return std::unexpected(E::wrap(E::Psk, std::move(psks.error())));
  auto psk_secret = compute_psk_secret(suite, std::move(*psks));
  if (!psk_secret) return std::unexpected(E::wrap(E::Psk, std::move(psk_secret.error())));
  auto schedule = map_key_schedule_error(EpochKeySchedule::init(suite, *joiner, std::move(*psk_secret)));
  if (!schedule) return library(std::move(schedule.error()));
  if (auto r = map_key_schedule_error(schedule->add_context(serialized_group_context)); !r)
    return library(std::move(r.error()));
  auto secrets = map_key_schedule_error(schedule->epoch_secrets());
  if (!secrets) return library(std::move(secrets.error()));
  return std::move(*secrets);
}

bool leaf_supports_group_context_extensions(const std::vector<ExtensionType>& types, const Extensions& list) {
  return first_unsupported_extension(list, types) == nullptr;
}

// Fills up to max_ entries, then overwrites them in turn. Starting empty with cursor_ at 0 and
// max_ at 3, epochs 5, 6 and 7 take slots 0 to 2; epoch 8 then goes to slot 3 % 3 = 0 and replaces
// epoch 5. The early return for a max_ of 0 also keeps the modulo from dividing by zero.
void ResumptionPskStore::add(std::uint64_t epoch, Secret psk) {
  if (max_ == 0) return;  // `psk` wipes itself
  if (entries_.size() < max_) {
    entries_.emplace_back(epoch, std::move(psk));
  } else {
    entries_[cursor_ % entries_.size()] = {epoch, std::move(psk)};
  }
  ++cursor_;
}

// The pointer leads into entries_, so use or clone the secret before the next add, which may move
// or replace it.
const Secret* ResumptionPskStore::get(std::uint64_t epoch) const {
  for (const auto& [e, s] : entries_)
    if (e == epoch) return &s;
  return nullptr;
}

// The result keeps the order of `ids`, which compute_psk_secret mixes into its output. The first
// key that cannot be had ends the load; a failed storage read and an absent key both come back as
// KeyNotFound.
std::expected<PskList, PskCheckError> load_psks(StorageProvider& storage, const ResumptionPskStore& store,
                                                const std::vector<PreSharedKeyId>& ids) {
  const auto not_found = std::unexpected(PskCheckError::of(PskCheckError::KeyNotFound));
  PskList out;
  for (const auto& id : ids) {
    if (id.psk_type == PskType::Resumption) {
      const Secret* s = store.get(id.psk_epoch);
      if (!s) return not_found;
      // Cloned because the store keeps its secret for later commits, whereas the value read from
      // storage below belongs to this call and can be moved.
      out.emplace_back(id, s->clone());
    } else {
      auto value = storage.read_psk(id);
      if (!value || !*value) return not_found;
      out.emplace_back(id, std::move(**value));
    }
  }
  return out;
}

namespace {

std::unexpected<KeyScheduleError> wrong_state(std::string_view expected) {
  return std::unexpected(KeyScheduleError{KeyScheduleError::Kind::InvalidState, expected});
}
std::unexpected<KeyScheduleError> crypto_failure(CryptoError e) {
  return std::unexpected(KeyScheduleError{KeyScheduleError::Kind::Crypto, {}, e});
}

}  // namespace

// The joiner secret is the salt and the PSK secret the input. The result is the intermediate
// secret, from which both the welcome secret and the epoch secret are derived.
std::expected<EpochKeySchedule, KeyScheduleError> EpochKeySchedule::init(Ciphersuite suite, const Secret& joiner_secret,
                                                                          Secret psk_secret) {
  return EpochKeySchedule(suite, kdf_extract(suite, joiner_secret, psk_secret));
}

// Changes no state, so it can be called repeatedly, but only before add_context takes the
// intermediate secret away.
std::expected<Secret, KeyScheduleError> EpochKeySchedule::welcome_secret() const {
  if (state_ != State::Initial || !intermediate_) return wrong_state("Initial");
  auto s = derive_secret(suite_, *intermediate_, "welcome");
  if (!s) return crypto_failure(s.error());
  return std::move(*s);
}

std::expected<void, KeyScheduleError> EpochKeySchedule::add_context(ByteView serialized_group_context) {
  if (state_ != State::Initial || !intermediate_) return wrong_state("Initial");
  // The state advances before the expansion can fail. After a failure epoch_secret_ stays empty,
  // so calling add_context again or going on to epoch_secrets returns InvalidState.
  state_ = State::Context;
  Secret intermediate = std::move(*intermediate_);
  intermediate_.reset();
  epoch_secret_.reset();
  auto epoch = expand_with_label(suite_, intermediate, "epoch", serialized_group_context, suite_hash_length(suite_));
  if (!epoch) return crypto_failure(epoch.error());
  epoch_secret_ = std::move(*epoch);
  return {};
}

std::expected<EpochSecretSet, KeyScheduleError> EpochKeySchedule::epoch_secrets() {
  if (state_ != State::Context || !epoch_secret_) return wrong_state("Context");
  // Set before deriving, so the epoch secret is spent even when a derivation fails.
  state_ = State::Done;
  const Secret epoch = std::move(*epoch_secret_);
  epoch_secret_.reset();
  // Derived in this order; on a failure everything derived so far wipes itself.
  static constexpr std::string_view labels[] = {"sender data", "encryption", "exporter", "authentication",
                                                "external",    "confirm",    "membership", "resumption", "init"};
  std::vector<Secret> derived;
  for (std::string_view label : labels) {
    auto s = derive_secret(suite_, epoch, label);
    if (!s) return crypto_failure(s.error());
    derived.push_back(std::move(*s));
  }
  // The set starts with the init secret, which is derived last, hence index 8 ahead of 0 to 7.
  // Reordering `labels` means changing these indices too.
  return EpochSecretSet{std::move(derived[8]), std::move(derived[0]), std::move(derived[1]),
                        std::move(derived[2]), std::move(derived[3]), std::move(derived[4]),
                        std::move(derived[5]), std::move(derived[6]), std::move(derived[7])};
}

// Takes the five secrets listed here and leaves the others, such as the confirmation and
// membership ones, in `set`. The moved members must not be read from `set` afterwards.
GroupEpochSecrets take_group_epoch_secrets(EpochSecretSet& set) {
  return GroupEpochSecrets{std::move(set.init_secret), std::move(set.exporter_secret), std::move(set.epoch_authenticator),
                           std::move(set.external_secret), std::move(set.resumption_psk)};
}

// The confirmation tag is left out of the input because it is itself computed over this hash.
// compute_interim_transcript_hash adds the tag afterwards, and its result is the interim hash fed
// in here for the next commit.
std::expected<Bytes, InternalLibraryError> compute_confirmed_transcript_hash(Ciphersuite suite,
                                                                             ByteView interim_transcript_hash,
                                                                             const AuthenticatedContent& content) {
  if (content.content.content_type() != ContentType::Commit)
    return std::unexpected(InternalLibraryError::custom("PublicMessage did not contain a commit"));
  auto input = encode_with([&](Writer& w) {
    w.raw(interim_transcript_hash);
    w.u16(static_cast<std::uint16_t>(content.wire_format));
    write_framed_content(w, content.content);
    w.vl_bytes(content.auth.signature);
  });
  if (!input) return std::unexpected(InternalLibraryError::missing_bounds_check(input.error()));
  return hash(suite, *input);
}

CodecResult<Bytes> compute_interim_transcript_hash(Ciphersuite suite, ByteView confirmed_transcript_hash,
                                                   ByteView confirmation_tag) {
  GK_TRY(input, encode_with([&](Writer& w) {
    w.raw(confirmed_transcript_hash);
    w.vl_bytes(confirmation_tag);
  }));
  return hash(suite, input);
}

Bytes confirmation_tag(Ciphersuite suite, const Secret& confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(suite, confirmation_key, confirmed_transcript_hash);
}

// The label first selects a secret of its own under the exporter secret, which is then expanded
// over the hash of `context`. Hashing gives the expansion an input of fixed size however long the
// context is.
CryptoResult<Secret> mls_export_secret(Ciphersuite suite, const Secret& exporter_secret, std::string_view label,
                                       ByteView context, std::size_t length) {
  auto derived = derive_secret(suite, exporter_secret, label);
  if (!derived) return std::unexpected(derived.error());
  return expand_with_label(suite, *derived, "exported", hash(suite, context), length);
}

}  // namespace grovekit
