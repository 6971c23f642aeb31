/*
 * Derives, encrypts, applies and decrypts the secrets of an update path. A chain of path secrets
 * climbs the sender's filtered direct path, one per parent, and each secret also yields that
 * parent's key pair. The sender encrypts a parent's secret to the resolution of its copath child,
 * and a receiver opens the one at its lowest common ancestor with the sender. Parents, secrets and
 * ciphertexts are matched by position alone, so both sides must filter and order them alike.
 */
#include "grovekit/update_path.hpp"

#include <algorithm>

#include "work_pool.hpp"
#include "venlox/crypto/random.hpp"

namespace grovekit {

namespace {

// The child of parent `p` that does not hold leaf `leaf`.
NodeId copath_child(ParentIndex p, LeafNodeIndex leaf) {
  // A leaf under the left child has a smaller node index than the parent. Leaf 0 under parent 0
  // compares 0 < 1, so the answer is the right child, node 2.
  const NodeIndex x = 2 * p + 1;
  return NodeId::from_node_index(2 * leaf < x ? right_child(x) : left_child(x));
}

// The pairs (direct-path parent, its copath child's resolution) whose resolution is not empty.
std::vector<std::pair<ParentIndex, Resolution>> filtered_path_resolutions(const TreeDiff& diff, LeafNodeIndex leaf) {
  std::vector<std::pair<ParentIndex, Resolution>> out;
  if (diff.size() <= 1) return out;
  for (ParentIndex p : direct_path(leaf, diff.size())) {
    Resolution r = diff.resolution(copath_child(p, leaf), {});
    if (!r.empty()) out.emplace_back(p, std::move(r));
  }
  return out;
}

// The element holds a pointer to its node, so the returned reference belongs to that node and not
// to the element.
const Bytes& element_key(const ResolutionElement& e) {
  return std::visit(
      [](const auto* n) -> const Bytes& {
        if constexpr (std::is_same_v<std::decay_t<decltype(*n)>, LeafNode>)
          return n->payload.encryption_key;
        else
          return n->encryption_key;
      },
      e.value);
}

// Dropping an entry renumbers those after it: with leaves 4, 5, 6 and 5 excluded, leaf 6 becomes
// entry 1. Encryption and decryption both go through here so that the numbers agree. Exclusions
// name leaves, so a parent with the same index stays; entries with an empty key go too, as there
// is nothing to encrypt to.
Resolution without_exclusions(Resolution r, const ExclusionSet& exclusions) {
  std::erase_if(r, [&](const ResolutionElement& e) {
    return (e.node.is_leaf && exclusions.contains(e.node.index)) || element_key(e).empty();
  });
  return r;
}

}  // namespace

CryptoResult<EncryptionKeyPair> derive_encryption_key_pair(Ciphersuite suite) { return fresh_hpke_key_pair(suite); }

CryptoResult<Secret> derive_next_path_secret(const Secret& path_secret, Ciphersuite suite) {
  return expand_with_label(suite, path_secret, "path", {}, suite_hash_length(suite));
}

// The key pair comes from a separate secret under the label "node", while the next path secret
// uses "path". The same input thus serves both without the two outputs being the same.
CryptoResult<EncryptionKeyPair> derive_node_key_pair(const Secret& path_secret, Ciphersuite suite) {
  GK_TRY(node_secret, expand_with_label(suite, path_secret, "node", {}, suite_hash_length(suite)));
  GK_TRY(kp, derive_hpke_key_pair(suite, node_secret));
  return EncryptionKeyPair{std::move(kp.public_key), std::move(kp.private_key)};
}

// Stores count path secrets and makes the one after the last the commit secret. With count 2, the
// first secret goes to slot 0, its successor to slot 1, and the successor of that is the commit
// secret. With count 0, the first secret itself is the commit secret.
CryptoResult<PathChain> derive_path_chain(Ciphersuite suite, Secret first, std::size_t count) {
  PathChain chain;
  chain.path_secrets.reserve(count);
  Secret current = std::move(first);
  for (std::size_t i = 0; i < count; ++i) {
    // The successor has to be derived before current is moved into the chain, since a moved-from
    // secret can no longer be read.
    GK_TRY(next, derive_next_path_secret(current, suite));
    chain.path_secrets.push_back(std::move(current));
    current = std::move(next);
  }
  chain.commit_secret = std::move(current);
  // The chain above is sequential, but a key pair depends on just one finished secret, so these
  // can run in parallel. Each task fills its own slot, and collecting by index keeps key_pairs[i]
  // paired with path_secrets[i].
  std::vector<std::optional<CryptoResult<EncryptionKeyPair>>> results(count);
  parallel_for(count, [&](std::size_t i) { results[i] = derive_node_key_pair(chain.path_secrets[i], suite); });
  for (auto& r : results) {
    if (!*r) return std::unexpected(r->error());  // everything derived wipes itself
    chain.key_pairs.push_back(std::move(**r));
  }
  return chain;
}

CryptoResult<PathDerivation> derive_update_path_secrets(const TreeDiff& diff, Ciphersuite suite, LeafNodeIndex own,
                                                        std::optional<Secret> first_path_secret) {
  if (!first_path_secret) {
    GK_TRY(fresh, venlox::crypto::random_secret(suite_hash_length(suite)));
    first_path_secret = std::move(fresh);
  }
  const auto path = diff.filtered_direct_path(own);
  // One secret per filtered parent, so a single index serves the path, the key pairs and the
  // secrets in the loop below.
  GK_TRY(chain, derive_path_chain(suite, std::move(*first_path_secret), path.size()));
  PathDerivation out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The public key is copied twice here, so key_pairs can be moved out whole after the loop. The
    // parent hash and the unmerged leaves start empty.
    out.parent_nodes.emplace_back(path[i], ParentNode{chain.key_pairs[i].public_key, {}, {}});
    out.path_secrets.push_back(PathNodeSecret{chain.key_pairs[i].public_key, std::move(chain.path_secrets[i])});
  }
  out.key_pairs = std::move(chain.key_pairs);
  out.commit_secret = std::move(chain.commit_secret);
  return out;
}

std::expected<std::vector<UpdatePathNode>, UpdatePathError> encrypt_update_path(
    const TreeDiff& diff, ByteView serialized_group_context, Ciphersuite suite,
    const std::vector<PathNodeSecret>& secrets, const ExclusionSet& exclusions, LeafNodeIndex own) {
  std::vector<Resolution> kept;
  for (auto& [p, r] : filtered_path_resolutions(diff, own)) kept.push_back(without_exclusions(std::move(r), exclusions));
  // Both lists are indexed by i from here on, so the shorter one sets the limit.
  const std::size_t nodes = std::min(kept.size(), secrets.size());
  // One item per (node, recipient), flattened so the pool sees every encryption.
  std::vector<std::pair<std::size_t, std::size_t>> items;
  for (std::size_t i = 0; i < nodes; ++i)
    for (std::size_t j = 0; j < kept[i].size(); ++j) items.emplace_back(i, j);
  const auto failed = [] {
    return std::unexpected(
        UpdatePathError::with_text(UpdatePathError::Internal, "Encryption failed. A serialization issue really"));
  };
  // Every seal is bound to the same group context: it is digested once for them all.
  auto context = encrypt_context_hash(suite, "UpdatePathNode", serialized_group_context);
  if (!context) return failed();
  // The seals go to the KEM in runs, which it makes together (several times cheaper for
  // X25519 than one at a time), and the runs go to the pool.
  constexpr std::size_t kSealsPerRun = 32;
  // Rounds up: 70 items give (70 + 31) / 32 = 3 runs, the last with 6 seals, and no items give no
  // runs. Each run writes only its own slot of results.
  const std::size_t runs = (items.size() + kSealsPerRun - 1) / kSealsPerRun;
  std::vector<std::vector<CryptoResult<HpkeCiphertext>>> results(runs);
  parallel_for(runs, [&](std::size_t run) {
    std::vector<LabeledSeal> seals;
    for (std::size_t k = run * kSealsPerRun; k < std::min(items.size(), (run + 1) * kSealsPerRun); ++k) {
      const auto [i, j] = items[k];
      seals.push_back({element_key(kept[i][j]), secrets[i].path_secret});
    }
    results[run] = encrypt_with_label_each(*context, seals);
  });
  // A node whose recipients were all excluded still gets an entry, with a key and no ciphertexts.
  // Leaving it out would make the path shorter than the filtered path the receiver counts.
  std::vector<UpdatePathNode> out(nodes);
  for (std::size_t i = 0; i < nodes; ++i) out[i].encryption_key = secrets[i].public_key;
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Item 40 is in run 1 at place 8. This relies on a run's results coming back one per seal and
    // in the same order, and appending by rising k keeps a node's ciphertexts in resolution order.
    auto& sealed = results[k / kSealsPerRun][k % kSealsPerRun];
    if (!sealed) return failed();
    out[items[k].first].encrypted_path_secret.push_back(std::move(*sealed));
  }
  return out;
}

// Returns the parent hash that the sender's leaf has to carry. With no new keys the filtered list
// stays empty and so does the returned hash, but the sender's direct path is still reset.
std::expected<Bytes, UpdatePathError> apply_update_path_to_diff(TreeDiff& diff, Ciphersuite suite,
                                                                LeafNodeIndex sender,
                                                                const std::vector<Bytes>& new_parent_keys) {
  std::vector<ParentIndex> filtered;
  if (!new_parent_keys.empty()) {
    filtered = diff.filtered_direct_path(sender);
    if (filtered.size() != new_parent_keys.size())
      return std::unexpected(UpdatePathError::of(UpdatePathError::PathLengthMismatch));
  }
  std::vector<Bytes> parent_hashes(filtered.size());
  Bytes above;
  // Works from the topmost parent down, because a parent's hash takes in the hash from above it.
  // The test reads k before the decrement, so the unsigned index runs from size - 1 to 0 and an
  // empty list never enters.
  for (std::size_t k = filtered.size(); k-- > 0;) {
    const auto unexpected = [] {
      return std::unexpected(
          UpdatePathError::with_text(UpdatePathError::Internal, "Unexpected error in process_update_path"));
    };
    auto sibling = tree_hash_of_node(diff, suite, copath_child(filtered[k], sender), {});
    if (!sibling) return unexpected();
    auto ph = parent_hash_of(suite, new_parent_keys[k], above, *sibling);
    if (!ph) return unexpected();
    // A node stores the hash passed down to it, then its own is passed on. With two parents, slot
    // 1 stores an empty hash, slot 0 stores the hash of parent 1, and the hash of parent 0 is
    // returned.
    parent_hashes[k] = above;
    above = std::move(*ph);
  }
  // The diff is first changed here, after the steps that can fail, so an error return leaves it as
  // it was. The path is reset before the new parents go in, so that the reset cannot undo them.
  diff.set_direct_path(sender, std::nullopt);
  for (std::size_t k = 0; k < filtered.size(); ++k)
    diff.set_parent(filtered[k], ParentNode{new_parent_keys[k], std::move(parent_hashes[k]), {}});
  return above;
}

std::expected<ReceivedPathSecret, UpdatePathError> decrypt_path_secret(
    const TreeDiff& diff, Ciphersuite suite, LeafNodeIndex sender, LeafNodeIndex own, const UpdatePath& path,
    const ExclusionSet& exclusions, const std::vector<EncryptionKeyPair>& epoch_key_pairs,
    const std::vector<EncryptionKeyPair>& own_leaf_key_pairs, ByteView serialized_group_context) {
  using E = UpdatePathError;
  const auto pairs = filtered_path_resolutions(diff, sender);
  if (pairs.size() != path.nodes.size()) return std::unexpected(E::of(E::PathLengthMismatch));
  // The committer encrypted to everyone but itself: its own path holds nothing for it.
  if (sender == own) return std::unexpected(E::of(E::SenderNotFound));
  // Two different leaves are required here, which the sender check above has ensured.
  const ParentIndex ancestor = lowest_common_ancestor(sender, own);
  const auto node = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == ancestor; });
  if (node == pairs.end()) return std::unexpected(E::of(E::SenderNotFound));
  const std::size_t position = static_cast<std::size_t>(node - pairs.begin());
  // Returns a pointer into the caller's lists, or null when neither holds the key. The epoch's
  // pairs are searched before the leaf pairs.
  const auto held = [&](const Bytes& public_key) -> const EncryptionKeyPair* {
    for (const auto* list : {&epoch_key_pairs, &own_leaf_key_pairs})
      for (const auto& kp : *list)
        if (kp.public_key == public_key) return &kp;
    return nullptr;
  };
  const Resolution r = without_exclusions(node->second, exclusions);
  // The index j counts entries left after exclusions, as the sender counted them when encrypting.
  // The first entry with a held key decides the outcome: if its ciphertext is missing or does not
  // open, no later entry is tried.
  for (std::size_t j = 0; j < r.size(); ++j) {
    const EncryptionKeyPair* key = held(element_key(r[j]));
    if (!key) continue;
    const auto& ciphertexts = path.nodes[position].encrypted_path_secret;
    if (ciphertexts.size() <= j) return std::unexpected(E::of(E::MissingCiphertext));
    auto plain = decrypt_with_label(suite, key->private_key, "UpdatePathNode", serialized_group_context, ciphertexts[j]);
    if (!plain) return std::unexpected(E::of(E::UnableToDecrypt));
    // The position says which filtered parent the secret belongs to, so the chain can be continued
    // upward from there.
    return ReceivedPathSecret{Secret::adopt(std::move(*plain)), position};
  }
  return std::unexpected(E::of(E::SenderNotFound));
}

}  // namespace grovekit
