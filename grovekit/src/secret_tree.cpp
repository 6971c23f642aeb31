/*
 * Derives message keys for each sender from one encryption secret, splitting it down a binary tree
 * and erasing each secret once its children exist. A leaf's secret becomes a handshake and an
 * application ratchet, both made on first use. Sending steps the own ratchet in place. Receiving
 * has stages: prepare_decryption_secret works out the key on a copy, apply_ratchet_update commits
 * the change, and undo_ratchet_update can take it back. Alongside, the tree records which leaves
 * have had ratchets derived since the last save.
 */
#include "grovekit/secret_tree.hpp"

#include <algorithm>
#include <utility>

#include "grovekit/tree_math.hpp"

namespace grovekit {

namespace {

using RSE = RatchetSecretError;

std::unexpected<RSE> fail_ratchet(std::uint8_t kind) { return std::unexpected(RSE::of(kind)); }

// Big-endian bytes of the generation: 258 becomes 0, 0, 1, 2.
Bytes generation_context(std::uint32_t g) {
  return {static_cast<std::uint8_t>(g >> 24), static_cast<std::uint8_t>(g >> 16), static_cast<std::uint8_t>(g >> 8),
          static_cast<std::uint8_t>(g)};
}

}  // namespace

// Writes to the ratchet only after nonce, key and next secret have all been derived from the
// current one, so a failure leaves it where it was. The returned number is the generation of the
// key; the ratchet itself then stands one further.
std::expected<std::pair<std::uint32_t, KeyMaterial>, RatchetSecretError> ratchet_step(RatchetSecret& ratchet,
                                                                                    Ciphersuite suite) {
  const std::uint32_t g = ratchet.generation;
  // At this value g + 1 would wrap to 0 and generation numbers would repeat.
  if (g == UINT32_MAX) return fail_ratchet(RSE::RatchetTooLong);
  const Bytes context = generation_context(g);
  auto nonce = expand_with_label(suite, ratchet.secret, "nonce", context, kAeadNonceLength);
  if (!nonce) return std::unexpected(RSE::crypto(nonce.error()));
  auto key = expand_with_label(suite, ratchet.secret, "key", context, suite_aead_key_length(suite));
  if (!key) return std::unexpected(RSE::crypto(key.error()));
  auto next = expand_with_label(suite, ratchet.secret, "secret", context, suite_hash_length(suite));
  if (!next) return std::unexpected(RSE::crypto(next.error()));
  ratchet.secret = std::move(*next);
  ratchet.generation = g + 1;
  KeyMaterial km{{aead_type(suite), std::move(*key)}, {}};
  std::copy(nonce->view().begin(), nonce->view().end(), km.nonce.begin());
  return std::pair{g, std::move(km)};
}

// The tree starts with a single secret at the root. With size 7 the root is node 3, so it goes
// into parent slot 1; with size 1 the root is leaf 0 itself.
SecretTree::SecretTree(Secret encryption_secret, std::uint32_t size, LeafNodeIndex own_index)
    : own_index_(own_index), size_(size) {
  const std::uint32_t n = size / 2 + 1;
  leaf_nodes_.resize(n);
  parent_nodes_.resize(n);
  handshake_.resize(n);
  application_.resize(n);
  const NodeIndex root = root_of_size(size);
  if (root == 0)
    leaf_nodes_[0] = std::move(encryption_secret);
  else
    parent_nodes_[(root - 1) / 2] = std::move(encryption_secret);
}

SecretTree SecretTree::from_parts(Parts parts) {
  SecretTree t(Secret{}, 1, parts.own_index);
  t.size_ = parts.size;
  t.leaf_nodes_ = std::move(parts.leaf_nodes);
  t.parent_nodes_ = std::move(parts.parent_nodes);
  t.handshake_ = std::move(parts.handshake_sender_ratchets);
  t.application_ = std::move(parts.application_sender_ratchets);
  return t;
}

// Finds the nearest ancestor that still holds a secret and splits downwards from there. For leaf 2
// of a fresh 7-node tree, parent 1 is split into parents 0 and 2, then parent 2 into leaves 2 and
// 3. Parent 0 and leaf 3 keep their secrets for later calls.
std::expected<void, RatchetSecretError> SecretTree::derive_leaf_ratchets(Ciphersuite suite, LeafNodeIndex m) {
  if (m > size_ / 2 || m >= handshake_.size()) return fail_ratchet(RSE::IndexOutOfBounds);
  if (handshake_[m] && application_[m]) return {};
  // Recorded before any work, so a derivation that fails after splitting some parents still counts
  // as unsaved.
  nodes_unsaved_ = true;
  derived_since_saved_.push_back(m);
  const std::size_t nh = suite_hash_length(suite);
  if (!leaf_nodes_[m]) {
    const auto path = direct_path(m, size_);
    std::vector<ParentIndex> passed;
    for (ParentIndex p : path) {
      if (p >= parent_nodes_.size()) return fail_ratchet(RSE::IndexOutOfBounds);
      passed.push_back(p);
      if (parent_nodes_[p]) break;
    }
    if (passed.empty() || !parent_nodes_[passed.back()]) return fail_ratchet(RSE::LibraryError);
    // Walk down from the first parent that holds a secret, splitting each into its children.
    for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
      auto& secret = parent_nodes_[*it];
      if (!secret) return fail_ratchet(RSE::LibraryError);
      const NodeIndex x = 2 * *it + 1;
      auto left = expand_with_label(suite, *secret, "tree", venlox::crypto::as_bytes("left"), nh);
      if (!left) return std::unexpected(RSE::crypto(left.error()));
      auto right = expand_with_label(suite, *secret, "tree", venlox::crypto::as_bytes("right"), nh);
      if (!right) return std::unexpected(RSE::crypto(right.error()));
      for (auto [child, value] : {std::pair{left_child(x), &*left}, std::pair{right_child(x), &*right}}) {
        auto& slot = child % 2 == 0 ? leaf_nodes_[child / 2] : parent_nodes_[(child - 1) / 2];
        slot = std::move(*value);
      }
      // Erased only once both children are stored, because they could not be derived again
      // afterwards.
      secret.reset();
    }
    if (!leaf_nodes_[m]) return fail_ratchet(RSE::LibraryError);
  }
  auto handshake = expand_with_label(suite, *leaf_nodes_[m], "handshake", {}, nh);
  if (!handshake) return std::unexpected(RSE::crypto(handshake.error()));
  auto application = expand_with_label(suite, *leaf_nodes_[m], "application", {}, nh);
  if (!application) return std::unexpected(RSE::crypto(application.error()));
  // The own leaf gets a bare sending ratchet, other leaves one that also keeps past keys. Using a
  // slot in the other direction later gives RatchetTypeError.
  auto make = [&](Secret s) -> SenderRatchet {
    if (m == own_index_) return RatchetSecret{std::move(s), 0};
    return DecryptionRatchet{{}, RatchetSecret{std::move(s), 0}};
  };
  handshake_[m] = make(std::move(*handshake));
  application_[m] = make(std::move(*application));
  // Both ratchets must exist by now, as nothing can recreate them without the leaf secret.
  leaf_nodes_[m].reset();
  return {};
}

std::vector<LeafNodeIndex> SecretTree::leaves_holding_ratchets() const {
  std::vector<LeafNodeIndex> out;
  for (std::size_t i = 0; i < std::max(handshake_.size(), application_.size()); ++i)
    if ((i < handshake_.size() && handshake_[i]) || (i < application_.size() && application_[i]))
      out.push_back(static_cast<LeafNodeIndex>(i));
  return out;
}

// A leaf can be recorded twice when a failed derivation is tried again, hence the removal of
// duplicates.
std::vector<LeafNodeIndex> SecretTree::unsaved_rows() const {
  if (every_row_unsaved_) return leaves_holding_ratchets();
  std::vector<LeafNodeIndex> rows = derived_since_saved_;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void SecretTree::mark_saved() {
  nodes_unsaved_ = false;
  every_row_unsaved_ = false;
  derived_since_saved_.clear();
}

// Copies only the bookkeeping, not the secrets, so this tree reports the same unsaved rows as the
// original.
void SecretTree::keep_saved_state_of(const SecretTree& original) {
  nodes_unsaved_ = original.nodes_unsaved_;
  every_row_unsaved_ = original.every_row_unsaved_;
  derived_since_saved_ = original.derived_since_saved_;
}

std::expected<std::pair<std::uint32_t, KeyMaterial>, RatchetSecretError> SecretTree::next_encryption_secret(
    Ciphersuite suite, RatchetKind kind) {
  if (own_index_ >= handshake_.size()) return fail_ratchet(RSE::IndexOutOfBounds);
  if (!ratchets(kind)[own_index_]) {
    GK_CHECK(derive_leaf_ratchets(suite, own_index_));
    if (!ratchets(kind)[own_index_]) return fail_ratchet(RSE::IndexOutOfBounds);
  }
  auto* own = std::get_if<RatchetSecret>(&*ratchets(kind)[own_index_]);
  if (!own) return fail_ratchet(RSE::RatchetTypeError);
  return ratchet_step(*own, suite);
}

// Leaves an existing ratchet unmoved: the key comes back with an update that takes effect only
// through apply_ratchet_update. Ratchets that are still missing, however, are derived and stored
// at once.
std::expected<PreparedDecryption, RatchetSecretError> SecretTree::prepare_decryption_secret(
    Ciphersuite suite, LeafNodeIndex sender, RatchetKind kind, std::uint32_t g, const SenderRatchetConfiguration& config) {
  if (sender >= handshake_.size()) return fail_ratchet(RSE::IndexOutOfBounds);
  if (!ratchets(kind)[sender]) {
    GK_CHECK(derive_leaf_ratchets(suite, sender));
    if (!ratchets(kind)[sender]) return fail_ratchet(RSE::IndexOutOfBounds);
  }
  auto* ratchet = std::get_if<DecryptionRatchet>(&*ratchets(kind)[sender]);
  if (!ratchet) return fail_ratchet(RSE::RatchetTypeError);
  const std::uint32_t h = ratchet->ratchet_head.generation;
  const std::uint32_t t = config.out_of_order_tolerance, f = config.maximum_forward_distance;
  // The first test keeps h + f from overflowing; where it fails, no 32-bit g could lie above h +
  // f. With h = 10 and f = 5, generation 15 is accepted and 16 refused.
  if (h < UINT32_MAX - f && g > h + f) return fail_ratchet(RSE::TooDistantInTheFuture);
  if (g < h) {
    if (h - g > t) return fail_ratchet(RSE::TooDistantInThePast);
    // Past keys are kept newest first: with the head at 10, generation 9 is at index 0 and 7 at
    // index 2. An empty entry marks a key already used.
    const std::size_t i = h - g - 1;
    if (i >= ratchet->past_secrets.size()) return fail_ratchet(RSE::IndexOutOfBounds);
    if (!ratchet->past_secrets[i]) return fail_ratchet(RSE::SecretReuseError);
    return PreparedDecryption{ratchet->past_secrets[i]->clone(), {sender, kind, g, true}};
  }
  RatchetSecret head{ratchet->ratchet_head.secret.clone(), h};
  std::deque<std::optional<KeyMaterial>> skipped;
  // With h = 3 and g = 6 this collects the keys of 5, 4 and 3 in that order, cut to the newest t.
  // The step after the loop yields the key of 6 and leaves the copied head at 7.
  for (std::uint32_t step = h; step < g; ++step) {
    GK_TRY(produced, ratchet_step(head, suite));
    skipped.push_front(std::move(produced.second));
    while (skipped.size() > t) skipped.pop_back();
  }
  GK_TRY(current, ratchet_step(head, suite));
  PendingRatchetUpdate update{sender, kind, g, false, h, std::move(head), std::move(skipped)};
  return PreparedDecryption{std::move(current.second), std::move(update)};
}

std::expected<RatchetUndo, RatchetSecretError> SecretTree::apply_ratchet_update(PendingRatchetUpdate update,
                                                                                const SenderRatchetConfiguration& config) {
  auto& slots = ratchets(update.kind);
  if (update.sender >= slots.size() || !slots[update.sender]) return fail_ratchet(RSE::IndexOutOfBounds);
  auto* ratchet = std::get_if<DecryptionRatchet>(&*slots[update.sender]);
  if (!ratchet) return fail_ratchet(RSE::RatchetTypeError);
  const std::uint32_t h = ratchet->ratchet_head.generation;
  if (update.takes_past_entry) {
    if (update.generation >= h) return fail_ratchet(RSE::TooDistantInThePast);
    const std::size_t i = h - update.generation - 1;
    if (i >= ratchet->past_secrets.size()) return fail_ratchet(RSE::IndexOutOfBounds);
    if (!ratchet->past_secrets[i]) return fail_ratchet(RSE::SecretReuseError);
    RatchetUndo undo{update.sender, update.kind, true, i, std::move(ratchet->past_secrets[i])};
    // Moving from an optional leaves it engaged, so this reset is what marks the key as used.
    ratchet->past_secrets[i].reset();
    return undo;
  }
  // If another update has moved the head since this one was prepared, the skipped keys would land
  // at the wrong indices.
  if (h != update.start_generation) return fail_ratchet(RSE::LibraryError);
  RatchetUndo undo{update.sender, update.kind};
  undo.old_head = std::exchange(ratchet->ratchet_head, std::move(*update.new_head));
  for (auto it = update.skipped.rbegin(); it != update.skipped.rend(); ++it) ratchet->past_secrets.push_front(std::move(*it));
  ratchet->past_secrets.push_front(std::nullopt);  // generation g itself has been used
  undo.pushed = update.skipped.size() + 1;
  while (ratchet->past_secrets.size() > config.out_of_order_tolerance) {
    undo.dropped.push_back(std::move(ratchet->past_secrets.back()));
    ratchet->past_secrets.pop_back();
  }
  return undo;
}

// Works by position, so it must be given the undo of the latest update applied to this ratchet.
void SecretTree::undo_ratchet_update(RatchetUndo undo) {
  auto& ratchet = std::get<DecryptionRatchet>(*ratchets(undo.kind)[undo.sender]);
  if (undo.took_past_entry) {
    ratchet.past_secrets[undo.past_index] = std::move(undo.taken);
    return;
  }
  // Dropped entries go back before the pushed ones are removed, since a pushed entry may itself
  // have been dropped. With tolerance 2, past keys a and b, and two skipped keys, five entries
  // arise and three are dropped; restoring those and popping three leaves a and b.
  for (auto it = undo.dropped.rbegin(); it != undo.dropped.rend(); ++it) ratchet.past_secrets.push_back(std::move(*it));
  for (std::size_t n = 0; n < undo.pushed; ++n) ratchet.past_secrets.pop_front();
  ratchet.ratchet_head = std::move(*undo.old_head);
}

// The group secrets are taken first, then the message part moves out the fields it needs. The
// encryption secret becomes the root of a new SecretTree.
SplitEpochSecrets split_epoch_secrets(EpochSecretSet set, Bytes serialized_context, std::uint32_t tree_size,
                                      LeafNodeIndex own_index) {
  GroupEpochSecrets group = take_group_epoch_secrets(set);
  MessageSecrets message{std::move(set.sender_data_secret), std::move(set.membership_key),
                         std::move(set.confirmation_key), std::move(serialized_context),
                         SecretTree(std::move(set.encryption_secret), tree_size, own_index), std::nullopt};
  return SplitEpochSecrets{std::move(group), std::move(message)};
}

}  // namespace grovekit
