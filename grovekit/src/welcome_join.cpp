#include "grovekit/welcome_join.hpp"

#include "grovekit/external_commit.hpp"
#include "grovekit/message_protection.hpp"
#include <fmt/format.h>

#include "grovekit/proposal_validation.hpp"
#include "grovekit/public_group_import.hpp"

namespace grovekit {

namespace {

std::unexpected<IncomingError> fail(std::string text) { return std::unexpected(IncomingError{std::move(text)}); }

template <class E>
std::unexpected<IncomingError> fail_with(const E& e) {
  return fail(e.message());
}

}  // namespace

std::expected<MlsGroup, IncomingError> join_from_welcome(StorageProvider& storage, const Welcome& welcome,
                                                         const KeyPackageBundle& bundle,
                                                         const MlsGroupJoinConfig& join_config,
                                                         std::optional<NodeVector> ratchet_tree,
                                                         bool skip_lifetime) {
  const Ciphersuite suite = welcome.cipher_suite;
  if (!check_ciphersuite_supported(suite))
    return fail(fmt::format("Ciphersuite {} of the group we are trying to join is not supported by the crypto provider.",
                            ciphersuite_name(suite)));
  auto ref = key_package_reference(bundle.key_package);
  if (!ref) return fail_with(ref.error());
  auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                            [&](const EncryptedGroupSecrets& e) { return e.new_member == *ref; });
  if (entry == welcome.secrets.end()) return fail("The welcome holds no entry for this key package.");
  auto secrets = open_group_secrets(bundle.private_init_key, *entry, welcome.encrypted_group_info, suite);
  if (!secrets) return fail(secrets.error().text);
  const Secret joiner = Secret::adopt(std::move(secrets->joiner_secret));
  ResumptionPskStore no_resumption(0);
  auto psks = load_psks(storage, no_resumption, secrets->psks);
  if (!psks) return fail_with(psks.error());
  auto psk_secret = compute_psk_secret(suite, std::move(*psks));
  if (!psk_secret) return fail_with(psk_secret.error());
  auto schedule = EpochKeySchedule::init(suite, joiner, std::move(*psk_secret));
  if (!schedule) return fail("Key derivation failed.");
  auto welcome_secret = schedule->welcome_secret();
  if (!welcome_secret) return fail("Key derivation failed.");
  auto info = open_group_info(suite, *welcome_secret, welcome.encrypted_group_info);
  if (!info) return fail(info.error().text);
  if (info->group_context.cipher_suite != suite) return fail("The group info's cipher suite differs from the welcome's.");

  // The tree: handed over beside the welcome or from the GroupInfo's extension, checked as a whole.
  if (!ratchet_tree) {
    auto nodes = ratchet_tree_from_extensions(info->extensions);
    if (!nodes) return fail("The welcome carries no usable ratchet tree.");
    ratchet_tree = std::move(*nodes);
  }
  auto public_group = public_group_from_external(std::move(*ratchet_tree), *info, {}, skip_lifetime);
  if (!public_group) return fail_with(public_group.error());
  MlsGroup group;
  group.public_group = std::move(*public_group);
  const TreeDiff view(group.public_group.tree.tree);
  std::optional<LeafNodeIndex> own;
  view.for_each_leaf([&](LeafNodeIndex i, const TreeSyncLeafNode& n) {
    if (n && n->payload.encryption_key == bundle.key_package.tbs.leaf_node.payload.encryption_key) own = i;
  });
  if (!own) return fail("Couldn't find our own key package in this tree.");

  // Keys of the common path with the committer, from the path secret.
  std::vector<EncryptionKeyPair> key_pairs;
  key_pairs.push_back(EncryptionKeyPair{bundle.key_package.tbs.leaf_node.payload.encryption_key,
                                        bundle.private_encryption_key.clone()});
  if (secrets->path_secret) {
    Secret current = Secret::adopt(std::move(*secrets->path_secret));
    const auto path = view.filtered_direct_path(*own);
    const ParentIndex ancestor = lowest_common_ancestor(*own, info->signer);
    auto start = std::find(path.begin(), path.end(), ancestor);
    for (auto it = start; it != path.end(); ++it) {
      const auto& node = view.parent(*it);
      if (node) {
        auto kp = derive_node_key_pair(current, suite);
        if (!kp) return fail("Deriving the path failed.");
        if (kp->public_key != node->encryption_key) return fail("The derived public key doesn't match the one in the tree.");
        key_pairs.push_back(std::move(*kp));
      }
      auto next = derive_next_path_secret(current, suite);
      if (!next) return fail("Deriving the path failed.");
      current = std::move(*next);
    }
  }

  auto context = encode_group_context(info->group_context);
  if (!context) return fail(context.error().display());
  if (!schedule->add_context(*context)) return fail("Key derivation failed.");
  auto epoch_secrets = schedule->epoch_secrets();
  if (!epoch_secrets) return fail("Key derivation failed.");
  const Bytes tag = confirmation_tag(suite, epoch_secrets->confirmation_key, info->group_context.confirmed_transcript_hash);
  if (!venlox::crypto::ct_equal(tag, info->confirmation_tag)) return fail("The confirmation tag is invalid.");
  auto interim = compute_interim_transcript_hash(suite, info->group_context.confirmed_transcript_hash, tag);
  if (!interim) return fail(interim.error().display());

  group.join_config = join_config;
  group.own_leaf_index = *own;
  group.public_group.group_context = info->group_context;
  group.public_group.confirmation_tag = tag;
  group.public_group.interim_transcript_hash = std::move(*interim);
  auto split = split_epoch_secrets(std::move(*epoch_secrets), std::move(*context), view.size(), *own);
  group.group_epoch_secrets = std::move(split.group_epoch_secrets);
  group.message_secrets_store.max_epochs = max_past_epochs(join_config.past_epoch_deletion_policy);
  group.message_secrets_store.message_secrets = std::move(split.message_secrets);
  group.resumption_psk_store = ResumptionPskStore(join_config.number_of_resumption_psks);
  group.resumption_psk_store.add(group.epoch(), group.group_epoch_secrets.resumption_psk.clone());
  auto stored = run_as_unit(
      storage,
      [&]() -> StorageResult<void> {
        GK_CHECK(store_group(storage, group));
        return write_epoch_key_pairs(storage, group.group_id(), group.epoch(), *own, key_pairs);
      },
      provider_error);
  if (!stored) return fail(stored.error().text());
  return group;
}

}  // namespace grovekit
