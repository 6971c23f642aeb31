/*
 * Takes a joiner from a received Welcome to a stored group in two stages. The first finds the
 * joiner's key package, uses it up, decrypts the group secrets and runs the key schedule far
 * enough to open the group info. The second rebuilds the public group, finds the joiner's leaf,
 * checks the confirmation tag and writes the keys and the group. ProcessedWelcome carries the
 * secrets from one to the other and is consumed on the way. Storage already changes in the first
 * stage, so a later failure does not bring a used key package back.
 */
#include "grovekit/welcome_join.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "grovekit/group_storage.hpp"
#include "key_package_store.hpp"
#include "grovekit/persistence.hpp"
#include "proposal_validation.hpp"

namespace grovekit {

namespace {

using WJE = WelcomeJoinError;

constexpr auto fail_join = [](auto... refused) { return refusal<WJE>(std::move(refused)...); };

// The key schedule fails either in a crypto call or because it was called out of order; the second
// case is a mistake of the calling code, not of the Welcome.
InternalLibraryError library_error(const KeyScheduleError& e) {
  if (e.kind == KeyScheduleError::Kind::Crypto) return InternalLibraryError::crypto_error(e.crypto);
  return InternalLibraryError::custom("Using the key schedule in the wrong state");
}

// The key schedule's own failure once the group context is taken in: the state it
// expected, or the kind of the failed derivation.
WJE key_schedule_failure(const KeyScheduleError& e) {
  if (e.kind == KeyScheduleError::Kind::Crypto)
    return WJE::with_text(WJE::KeySchedule, std::string(venlox::crypto::crypto_error_name(e.crypto)));
  return WJE::with_text(WJE::KeySchedule, e.expected_state == "Initial" ? "Expected to be in initial state."
                                                                    : "Expected to be in epoch state.");
}

PskCheckError psk_error(std::uint8_t kind, std::string text) { return PskCheckError::with_text(kind, std::move(text)); }

// Splits the time into whole seconds and the nanoseconds left over: 1.5 seconds after the epoch
// gives {1, 500000000}. For times after the epoch the remainder stays below one billion and so
// fits 32 bits.
std::pair<std::int64_t, std::uint32_t> join_clock_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  return {secs.count(), static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
}

// The first stored bundle among the welcome's entries, in welcome order.
std::expected<KeyPackageBundle, WJE> find_own_key_package(StorageProvider& storage, const Welcome& welcome) {
  for (const auto& entry : welcome.secrets) {
    auto found = read_key_package_bundle(storage, entry.new_member);
    // The result has two layers: a storage error outside, and inside an optional that is empty
    // when no bundle is stored for the entry. An error ends the search at once, so that an
    // unreadable store is not reported as a missing key package.
    if (!found) return fail_join(WJE::StorageError);
    if (*found) return std::move(**found);
  }
  return fail_join(WJE::NoMatchingKeyPackage);
}

}  // namespace

WelcomeJoinError WelcomeJoinError::unsupported_ciphersuite(Ciphersuite suite) {
  return with_text(UnsupportedCiphersuite,
                   fmt::format("Ciphersuite {} of the group we are trying to join is not supported by the crypto provider.",
                               ciphersuite_name(suite)));
}

// The kind's number is the index into this table, so its rows must stay in enumerator order.
// Adding or removing a row in the middle would shift the texts of the kinds after it. A number
// past the end gives an empty view.
std::string_view WelcomeJoinError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "Private part of `init_key` not found in key store.",
      "",
      "Ciphersuites in Welcome and key package bundle don't match.",
      "",
      "No joiner secret found in the Welcome message.",
      "No ratchet tree available to build initial tree after receiving a Welcome message.",
      "The computed confirmation tag does not match the expected one.",
      "The signature on the GroupInfo is not valid.",
      "We don't support the version of the group we are trying to join.",
      "We don't support all capabilities of the group.",
      "",
      "Sender not found in tree.",
      "Not a Welcome message.",
      "Malformed Welcome message.",
      "Could not decrypt the Welcome message.",
      "Unsupported extensions found in the GroupContext or KeyPackage of another member.",
      "",
      "No matching encryption key was found in the key store.",
      "No matching key package was found in the key store.",
      "",
      "",
      "",
      "An error occurred when querying storage",
      "A group with this [`GroupId`] already exists.",
      "",
  };
  return k < std::size(t) ? t[k] : std::string_view{};
}

std::string welcome_join_error_text(const WelcomeJoinError& e) { return e.message(); }

// Accepts at most one resumption PSK, which must be for Reinit or Branch. Other PSK types have
// only their nonce length checked. The first violation is returned, so the order of the checks
// decides which error the caller sees.
std::expected<void, PskCheckError> validate_welcome_psk_ids(const std::vector<PreSharedKeyId>& ids, Ciphersuite suite) {
  const std::size_t nh = suite_hash_length(suite);
  // These outlive the loop's single turns and remember which usage has been met.
  std::optional<ResumptionPskUsage> reinit, branch;
  for (const auto& id : ids) {
    if (id.psk_type == PskType::Resumption) {
      const ResumptionPskUsage usage = id.usage;
      if (usage == ResumptionPskUsage::Application)
        return std::unexpected(psk_error(PskCheckError::UsageMismatch,
                                         fmt::format("Usage mismatch. Expected either of `[Reinit, Branch]`, got `{}`.",
                                                     resumption_usage_name(usage))));
      // The two references swap roles with the usage, so one pair of checks covers both. For
      // Reinit followed by Branch, the second turn finds same empty and other set to Reinit, which
      // is a conflict; a second Reinit would find same set, a duplicate.
      auto& same = usage == ResumptionPskUsage::Reinit ? reinit : branch;
      const auto& other = usage == ResumptionPskUsage::Reinit ? branch : reinit;
      if (same)
        return std::unexpected(psk_error(PskCheckError::UsageDuplicate,
                                         fmt::format("Usage duplicate. Found two resumption PSKs with usage `{}`.",
                                                     resumption_usage_name(usage))));
      if (other)
        return std::unexpected(psk_error(PskCheckError::UsageConflict,
                                         fmt::format("Usage conflict. First found `{}`, now additionally found `{}`.",
                                                     resumption_usage_name(*other), resumption_usage_name(usage))));
      same = usage;
    }
    // Applies to resumption and other PSKs alike: the nonce must be exactly as long as the suite's
    // hash output.
    if (id.psk_nonce.size() != nh)
      return std::unexpected(psk_error(PskCheckError::NonceLengthMismatch,
                                       fmt::format("Nonce length mismatch. Expected either of `{}`, got `{}`.", nh,
                                                   id.psk_nonce.size())));
  }
  return {};
}

// Answers whether the welcome is for a key package stored here without using it up, unlike
// process_welcome. It only looks for the row and does not decode it. A failed read is returned as
// an error and never as false.
StorageResult<bool> holds_key_package_for(StorageProvider& storage, const Welcome& welcome) {
  for (const auto& entry : welcome.secrets) {
    auto found = storage.get(kKeyPackageLabel, venlox::crypto::as_bytes(key_package_storage_key(entry.new_member)));
    if (!found) return std::unexpected(provider_error(found.error()));
    if (*found) {
      // The row holds the package's private keys: its bytes go into a buffer that wipes itself.
      const Secret held = Secret::adopt(std::move(**found));
      return true;
    }
  }
  return false;
}

// Runs from the raw Welcome to decrypted group info and epoch secrets, without looking at the
// tree. The Welcome is taken by value, and on success the result owns the private keys and secrets
// that stage_welcome needs.
std::expected<ProcessedWelcome, WelcomeJoinError> process_welcome(StorageProvider& storage,
                                                                  const MlsGroupJoinConfig& join_config, Welcome welcome) {
  const Ciphersuite suite = welcome.cipher_suite;
  // Checked before storage is touched, so a suite that is not supported does not cost the joiner
  // its key package.
  if (!check_ciphersuite_supported(suite)) return std::unexpected(WJE::unsupported_ciphersuite(suite));

  auto bundle = find_own_key_package(storage, welcome);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  const KeyPackage& kp = bundle->key_package;
  // Used up before anything is opened, whatever happens later.
  if (!is_last_resort(kp)) {
    // The loaded bundle keeps the private keys in memory, so the steps below work after the row is
    // gone. A last-resort package skips this and stays available for other welcomes.
    auto ref = key_package_reference(kp);
    if (!ref) return fail_join(WJE::LibraryError, ref.error());
    if (!delete_key_package_bundle(storage, *ref)) return fail_join(WJE::StorageError);
  }
  auto ref = key_package_reference(kp);
  if (!ref) return fail_join(WJE::LibraryError, ref.error());
  // The entry is matched by the reference computed from the package itself. A bundle stored under
  // a reference that is not its own therefore ends here with JoinerSecretNotFound.
  const auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                                  [&](const EncryptedGroupSecrets& e) { return e.new_member == *ref; });
  if (entry == welcome.secrets.end()) return fail_join(WJE::JoinerSecretNotFound);
  // Compares the suite named by the Welcome with that of the key package before any key is used. A
  // mismatch comes after the deletion above, so the package is spent all the same.
  if (suite != kp.tbs.cipher_suite) return fail_join(WJE::CiphersuiteMismatch);

  auto secrets = decrypt_group_secrets(bundle->private_init_key, entry->encrypted_group_secrets,
                                       welcome.encrypted_group_info, suite);
  if (!secrets) return fail_join(WJE::GroupSecretsDecryption, secrets.error());
  // The ids are checked before load_psks looks them up, so a list that breaks the rules causes no
  // PSK reads from storage.
  if (auto valid = validate_welcome_psk_ids(secrets->psks, suite); !valid) return fail_join(WJE::Psk, valid.error());
  // A joiner holds no resumption secrets of the group yet.
  const ResumptionPskStore no_resumption_psks(0);
  auto psks = load_psks(storage, no_resumption_psks, secrets->psks);
  if (!psks) return fail_join(WJE::Psk, psks.error());
  auto psk_secret = compute_psk_secret(suite, std::move(*psks));
  if (!psk_secret) return fail_join(WJE::Psk, psk_secret.error());

  auto schedule = EpochKeySchedule::init(suite, secrets->joiner_secret, std::move(*psk_secret));
  // Wiped before the outcome of init is examined, so the failure path does not keep the joiner
  // secret either.
  secrets->joiner_secret.wipe();
  if (!schedule) return fail_join(WJE::LibraryError, library_error(schedule.error()));
  // The welcome secret has to be drawn before the group context is added: the context lies inside
  // the group info, which only this secret can open.
  auto welcome_secret = schedule->welcome_secret();
  if (!welcome_secret) return fail_join(WJE::LibraryError, library_error(welcome_secret.error()));
  auto welcome_key = derive_aead_key_and_nonce(suite, std::move(*welcome_secret));
  if (!welcome_key) return fail_join(WJE::LibraryError, InternalLibraryError::crypto_error(welcome_key.error()));
  auto info = decrypt_group_info(welcome_key->key, welcome_key->nonce, welcome.encrypted_group_info);
  // Key and nonce have served their one use. Wiping them ahead of the error check covers both
  // outcomes.
  welcome_key->key.key.wipe();
  venlox::crypto::secure_wipe(welcome_key->nonce.data(), welcome_key->nonce.size());
  if (!info) return fail_join(WJE::GroupInfoDecryption, info.error());

  // The context is encoded again from the decoded fields, and these bytes feed the epoch secrets.
  // The encoding must therefore give the same bytes the other members used, or the confirmation
  // tag will not match later.
  auto context = encode_group_context(info->group_context);
  if (!context) return fail_join(WJE::LibraryError, InternalLibraryError::missing_bounds_check(context.error()));
  if (auto added = schedule->add_context(*context); !added) return std::unexpected(key_schedule_failure(added.error()));
  auto epoch_secrets = schedule->epoch_secrets();
  if (!epoch_secrets) return std::unexpected(key_schedule_failure(epoch_secrets.error()));

  // Without this extension there is nothing to check. Otherwise the capabilities in the joiner's
  // own key package have to meet what the group requires.
  if (auto required = required_capabilities(info->group_context.extensions))
    if (auto met = check_required_capabilities(kp.tbs.leaf_node.payload.capabilities, *required); !met)
      return fail_join(WJE::LeafNodeValidation, met.error());
  // The earlier comparison covered the suite named outside the encryption; this one covers the
  // suite in the decrypted context. Past this point the Welcome, the key package and the group
  // agree on one suite.
  if (info->group_context.cipher_suite != kp.tbs.cipher_suite) return fail_join(WJE::CiphersuiteMismatch);

  // The name kp refers into the bundle, so the checks that read it have to come before this move.
  return ProcessedWelcome{std::move(*bundle),        std::move(*info), std::move(secrets->path_secret),
                          std::move(secrets->psks),  std::move(*epoch_secrets), join_config, suite};
}

// Turns the path secret sent to the joiner into key pairs for the parents it shares with the
// sender, from their lowest common ancestor up to the root. The secret must be the one for the
// first shared parent that is neither blank nor lists the joiner as unmerged.
std::expected<PathKeyPairs, TreeUpdateError> derive_path_key_pairs(const TreeDiff& tree, Ciphersuite suite,
                                                                   Secret path_secret, LeafNodeIndex sender,
                                                                   LeafNodeIndex own) {
  using T = TreeUpdateError;
  // Direct paths exist only for leaves inside the tree.
  if (sender >= tree.leaf_count() || own >= tree.leaf_count()) return std::unexpected(T::of(T::MalformedTree));
  const auto own_path = direct_path(own, tree.size());
  const auto sender_path = direct_path(sender, tree.size());
  // Both paths end at the root; the shared tail starts at the lowest common ancestor.
  std::size_t shared = 0;
  // Compares the two paths from their root ends. With four leaves, leaf 2 has the path {2, 1} and
  // leaf 0 has {0, 1}: one entry is shared, so the derivation below starts at index 1, the root.
  while (shared < own_path.size() && shared < sender_path.size() &&
         own_path[own_path.size() - 1 - shared] == sender_path[sender_path.size() - 1 - shared])
    ++shared;
  // The field commit_secret doubles as the running path secret. It moves one step on after each
  // derived node, so after the last one it holds the commit secret.
  PathKeyPairs out{{}, std::move(path_secret)};
  for (std::size_t i = own_path.size() - shared; i < own_path.size(); ++i) {
    const auto& node = tree.parent(own_path[i]);
    // Blank parents, and those where this leaf is still unmerged, are passed over without moving
    // the chain on. Taking a step for them would put the later secrets one node too high.
    if (!node) continue;
    if (std::ranges::find(node->unmerged_leaves, own) != node->unmerged_leaves.end()) continue;
    auto pair = derive_node_key_pair(out.commit_secret, suite);
    if (!pair) return std::unexpected(T::wrap(T::Internal, InternalLibraryError::crypto_error(pair.error())));
    // The derived public key must equal the one in the tree. This ties the secret to this very
    // node and catches a path secret that belongs elsewhere or a chain out of step.
    if (pair->public_key != node->encryption_key) return std::unexpected(T::of(T::PathLeafPublicKeyMismatch));
    out.key_pairs.push_back(std::move(*pair));
    // Comes after the key pair, since the pair has to be derived from this node's secret and not
    // from the next one.
    auto next = derive_next_path_secret(out.commit_secret, suite);
    if (!next) return std::unexpected(T::wrap(T::Internal, InternalLibraryError::crypto_error(next.error())));
    out.commit_secret = std::move(*next);
  }
  return out;
}

// Builds the group in memory, compares it with what the group info claims, and writes only near
// the end. The errors up to the confirmation tag check therefore leave storage as this function
// found it.
std::expected<MlsGroup, WelcomeJoinError> stage_welcome(ProcessedWelcome processed, StorageProvider& storage,
                                                        std::optional<NodeVector> out_of_band_tree, bool skip_lifetime) {
  // These references point into processed. The moves further down take other members out of it, so
  // the group info and the key package leaf stay readable to the end.
  const GroupInfo& info = processed.group_info;
  const Ciphersuite suite = processed.cipher_suite;
  const LeafNode& own_key_package_leaf = processed.bundle.key_package.tbs.leaf_node;

  // A group is stored only when it loads; rows left behind by a write that failed part
  // way do not make one, and must not stop a later join.
  auto existing = load_group(storage, info.group_context.group_id);
  if (!existing) return fail_join(WJE::StorageError);
  if (*existing) return fail_join(WJE::GroupAlreadyExists);

  // A tree handed in by the caller takes precedence, and the extension is then not consulted. With
  // neither a passed tree nor the extension there is nothing to build the group from, so the join
  // stops.
  if (!out_of_band_tree) {
    if (!find_extension(info.extensions, ExtensionType::kRatchetTree)) return fail_join(WJE::MissingRatchetTree);
    auto nodes = ratchet_tree_from_extensions(info.extensions);
    if (!nodes) return fail_join(WJE::LibraryError, InternalLibraryError::missing_bounds_check(nodes.error()));
    out_of_band_tree = std::move(*nodes);
  }
  auto public_group = public_group_from_external(std::move(*out_of_band_tree), info, {}, skip_lifetime);
  if (!public_group) return fail_join(WJE::PublicGroup, public_group.error());
  MlsGroup group;
  group.public_group = std::move(*public_group);
  // Bound only after the public group has been moved into place, so it refers to the copy the
  // group keeps.
  const GroupContext& context = group.public_group.group_context;
  if (!leaf_supports_context_extensions(own_key_package_leaf, context.extensions)) return fail_join(WJE::UnsupportedExtensions);

  const TreeDiff tree(group.public_group.tree.tree);
  std::optional<LeafNodeIndex> own;
  // The joiner is not told its position, so it looks for the leaf that carries its own signature
  // key. The first match wins and blank leaves are skipped. A tree without such a leaf is refused
  // as malformed.
  tree.for_each_leaf([&](LeafNodeIndex i, const TreeSyncLeafNode& leaf) {
    if (!own && leaf && leaf->payload.signature_key == own_key_package_leaf.payload.signature_key) own = i;
  });
  if (!own) return fail_join(WJE::Tree, TreeUpdateError::of(TreeUpdateError::MalformedTree));

  auto serialized_context = encode_group_context(context);
  if (!serialized_context)
    return fail_join(WJE::LibraryError, InternalLibraryError::missing_bounds_check(serialized_context.error()));
  // Needs the tree size and the joiner's leaf index, so it has to wait for the search above.
  auto split = split_epoch_secrets(std::move(processed.epoch_secrets), std::move(*serialized_context), tree.size(), *own);
  // The tag is computed afresh from this epoch's confirmation key and the confirmed transcript
  // hash. Equality shows that the joiner reached the same epoch secrets as the sender of the group
  // info, and it is required before anything is written.
  const Bytes tag = confirmation_tag(suite, split.message_secrets.confirmation_key, context.confirmed_transcript_hash);
  if (!venlox::crypto::ct_equal(tag, info.confirmation_tag)) return fail_join(WJE::ConfirmationTagMismatch);

  group.join_config = std::move(processed.join_config);
  group.own_leaf_index = *own;
  group.group_epoch_secrets = std::move(split.group_epoch_secrets);
  // Sized from the group's own copy of the configuration, because the one in processed has just
  // been moved from. The resumption secret is cloned into the store, as group_epoch_secrets keeps
  // it too.
  group.resumption_psk_store = ResumptionPskStore(group.join_config.number_of_resumption_psks);
  group.resumption_psk_store.add(context.epoch, group.group_epoch_secrets.resumption_psk.clone());

  std::vector<EncryptionKeyPair> key_pairs;
  // The leaf's pair is always known; the private key is cloned out of the bundle. Without a path
  // secret it stays the only pair, and the joiner starts with no parent keys.
  key_pairs.push_back(EncryptionKeyPair{own_key_package_leaf.payload.encryption_key,
                                        processed.bundle.private_encryption_key.clone()});
  if (processed.path_secret) {
    // The signer of the group info is taken as the sender of the path, so its leaf fixes where the
    // shared part of the path begins.
    auto path = derive_path_key_pairs(tree, suite, std::move(*processed.path_secret), info.signer, *own);
    if (!path) {
      // A crypto failure travels inside the tree error and is taken out here to be reported as a
      // library error. Failures that concern the tree itself, such as a key mismatch, are passed
      // on as Tree.
      if (const auto* inner = path.error().wrapped<InternalLibraryError>()) return fail_join(WJE::LibraryError, *inner);
      return fail_join(WJE::Tree, path.error());
    }
    std::ranges::move(path->key_pairs, std::back_inserter(key_pairs));
  }
  // Written ahead of the unit below. If storing the group then fails, these rows can remain, which
  // the load check at the start allows for.
  if (!write_epoch_key_pairs(storage, context.group_id, context.epoch, *own, key_pairs)) return fail_join(WJE::StorageError);

  group.message_secrets_store.max_epochs = max_past_epochs(group.join_config.past_epoch_deletion_policy);
  group.message_secrets_store.message_secrets = std::move(split.message_secrets);
  // Set after the assignment above, which replaces the whole object and would overwrite an earlier
  // time.
  group.message_secrets_store.message_secrets.added_at = join_clock_now();
  // The group's rows go in as one unit, so a failed write never leaves half a group.
  auto stored = run_as_unit(storage, [&] { return store_group(storage, group); }, provider_error);
  if (!stored) return fail_join(WJE::StorageError);
  return group;
}

// Runs both stages in one go. The welcome is copied for the first stage, so the caller's object is
// unchanged. An error from either stage can come after the key package was deleted, so repeating
// the call may end in NoMatchingKeyPackage.
std::expected<MlsGroup, WelcomeJoinError> join_from_welcome(StorageProvider& storage, const Welcome& welcome,
                                                            const MlsGroupJoinConfig& join_config,
                                                            std::optional<NodeVector> out_of_band_tree, bool skip_lifetime) {
  auto processed = process_welcome(storage, join_config, welcome);
  if (!processed) return std::unexpected(std::move(processed).error());
  return stage_welcome(std::move(*processed), storage, std::move(out_of_band_tree), skip_lifetime);
}

}  // namespace grovekit
