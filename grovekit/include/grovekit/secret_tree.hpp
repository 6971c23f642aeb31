#pragma once
// An epoch's message secrets and the secret tree that turns them into per-message keys:
// node secrets flow down lazily to a leaf, which then holds a handshake and an
// application ratchet. Own ratchets only move forward; other members' ratchets keep a
// bounded window of skipped keys for reordered messages.
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/errors.hpp"
#include "grovekit/key_schedule.hpp"

namespace grovekit {

struct SenderRatchetConfiguration {
  std::uint32_t out_of_order_tolerance = 5;
  std::uint32_t maximum_forward_distance = 1000;
};

struct KeyMaterial {
  AeadKey key;
  AeadNonce nonce;
  KeyMaterial clone() const { return {{key.aead_mode, key.key.clone()}, nonce}; }
};

struct RatchetSecret {
  Secret secret;
  std::uint32_t generation = 0;
};

struct DecryptionRatchet {
  std::deque<std::optional<KeyMaterial>> past_secrets;  // newest first: entry i is generation head - i - 1
  RatchetSecret ratchet_head;
};

// An EncryptionRatchet (own leaf) or a DecryptionRatchet (every other leaf).
using SenderRatchet = std::variant<RatchetSecret, DecryptionRatchet>;

enum class RatchetKind : std::uint8_t { Handshake, Application };
inline RatchetKind ratchet_kind(ContentType t) {
  return t == ContentType::Application ? RatchetKind::Application : RatchetKind::Handshake;
}

// One ratchet step: the key and nonce of the current generation, then the secret moves on.
std::expected<std::pair<std::uint32_t, KeyMaterial>, RatchetSecretError> ratchet_step(RatchetSecret& ratchet,
                                                                                    Ciphersuite suite);

// What phase one of a decryption found, applied only once the message passed its checks.
struct PendingRatchetUpdate {
  LeafNodeIndex sender;
  RatchetKind kind;
  std::uint32_t generation;
  bool takes_past_entry;
  std::uint32_t start_generation = 0;             // forward update: head generation it starts from
  std::optional<RatchetSecret> new_head;          // forward update
  std::deque<std::optional<KeyMaterial>> skipped;  // forward update, newest first
};

// What an applied update took out of the sender's ratchet, so that it can be put back when
// the state it produced cannot be stored.
struct RatchetUndo {
  LeafNodeIndex sender;
  RatchetKind kind;
  bool took_past_entry = false;
  std::size_t past_index = 0;                      // past update: the entry taken
  std::optional<KeyMaterial> taken;                // past update: its key material
  std::optional<RatchetSecret> old_head;           // forward update
  std::size_t pushed = 0;                          // forward update: entries added at the front
  std::vector<std::optional<KeyMaterial>> dropped; // forward update: entries dropped at the back, oldest first
};

struct PreparedDecryption {
  KeyMaterial key_material;
  PendingRatchetUpdate update;
};

class SecretTree {
 public:
  SecretTree(Secret encryption_secret, std::uint32_t size, LeafNodeIndex own_index);
  // An empty tree, for a group value that is filled in afterwards.
  SecretTree() : own_index_(0), size_(1) {}

  LeafNodeIndex own_index() const { return own_index_; }
  std::uint32_t size() const { return size_; }

  std::expected<void, RatchetSecretError> derive_leaf_ratchets(Ciphersuite suite, LeafNodeIndex leaf);
  std::expected<std::pair<std::uint32_t, KeyMaterial>, RatchetSecretError> next_encryption_secret(Ciphersuite suite,
                                                                                                 RatchetKind kind);
  std::expected<PreparedDecryption, RatchetSecretError> prepare_decryption_secret(
      Ciphersuite suite, LeafNodeIndex sender, RatchetKind kind, std::uint32_t generation,
      const SenderRatchetConfiguration& config);
  std::expected<RatchetUndo, RatchetSecretError> apply_ratchet_update(PendingRatchetUpdate update,
                                                                      const SenderRatchetConfiguration& config);
  // Puts back what `apply_ratchet_update` took; the ratchet is as it was before that update.
  void undo_ratchet_update(RatchetUndo undo);

  // What storage may lack of this tree, apart from the ratchet a message just moved (whose
  // row its caller writes): the node secrets and the set of leaves holding ratchets, which a
  // leaf's first ratchets change by spending the secrets above it, and the rows of the
  // leaves given ratchets since the tree was last saved. A new tree, or one read from
  // anything but its own rows, lacks every row. A leaf derived while opening a message that
  // was then refused, or in a write that was rolled back, stays unsaved until a write
  // stored it, so that nothing derived again from older node secrets can repeat a key.
  bool nodes_unsaved() const { return nodes_unsaved_; }
  // The leaves that hold a handshake or an application ratchet, in index order.
  std::vector<LeafNodeIndex> leaves_holding_ratchets() const;
  std::vector<LeafNodeIndex> unsaved_rows() const;
  // Only once the unit that wrote the unsaved state has committed.
  void mark_saved();
  // A copy holding the same secrets as `original` lacks in storage what it lacks.
  void keep_saved_state_of(const SecretTree& original);

 private:
  std::vector<std::optional<SenderRatchet>>& ratchets(RatchetKind kind) {
    return kind == RatchetKind::Handshake ? handshake_ : application_;
  }
  LeafNodeIndex own_index_;
  std::uint32_t size_;
  std::vector<std::optional<Secret>> leaf_nodes_;
  std::vector<std::optional<Secret>> parent_nodes_;
  std::vector<std::optional<SenderRatchet>> handshake_;
  std::vector<std::optional<SenderRatchet>> application_;
  bool nodes_unsaved_ = true;
  bool every_row_unsaved_ = true;
  std::vector<LeafNodeIndex> derived_since_saved_;

 public:
  // The tree's whole state, as its stored form keeps it.
  struct Parts {
    LeafNodeIndex own_index = 0;
    std::uint32_t size = 1;
    std::vector<std::optional<Secret>> leaf_nodes;
    std::vector<std::optional<Secret>> parent_nodes;
    std::vector<std::optional<SenderRatchet>> handshake_sender_ratchets;
    std::vector<std::optional<SenderRatchet>> application_sender_ratchets;
  };
  static SecretTree from_parts(Parts parts);
  const std::vector<std::optional<Secret>>& leaf_nodes() const { return leaf_nodes_; }
  const std::vector<std::optional<Secret>>& parent_nodes() const { return parent_nodes_; }
  const std::vector<std::optional<SenderRatchet>>& handshake_sender_ratchets() const { return handshake_; }
  const std::vector<std::optional<SenderRatchet>>& application_sender_ratchets() const { return application_; }
};

struct MessageSecrets {
  Secret sender_data_secret;
  Secret membership_key;
  Secret confirmation_key;
  Bytes serialized_context;
  SecretTree secret_tree;
  std::optional<std::pair<std::int64_t, std::uint32_t>> added_at;  // seconds and nanoseconds
};

struct SplitEpochSecrets {
  GroupEpochSecrets group_epoch_secrets;
  MessageSecrets message_secrets;
};
SplitEpochSecrets split_epoch_secrets(EpochSecretSet set, Bytes serialized_context, std::uint32_t tree_size,
                                      LeafNodeIndex own_index);

}  // namespace grovekit
