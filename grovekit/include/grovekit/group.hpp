#pragma once
// A member's MLS group: the public group, its own leaf, the epoch's secrets, the message
// secrets with the past epochs kept for late messages, the resumption PSKs, the join
// configuration and the commit state (operational, a pending commit, or inactive).
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "grovekit/public_group_diff.hpp"
#include "grovekit/secret_tree.hpp"
#include "grovekit/stored_join_config.hpp"

namespace grovekit {

struct Member {
  LeafNodeIndex index = 0;
  Credential credential;
  Bytes encryption_key;
  Bytes signature_key;
  friend bool operator==(const Member&, const Member&) = default;
};
Member member_from_leaf(LeafNodeIndex index, const LeafNode& leaf);

struct EpochTree {
  std::uint64_t epoch = 0;
  MessageSecrets message_secrets;
  std::vector<Member> leaves;
};

struct MessageSecretsStore {
  std::uint64_t max_epochs = 0;
  std::deque<EpochTree> past_epoch_trees;  // oldest first
  MessageSecrets message_secrets;
  // Keeps `ended` as a past epoch while capacity allows (dropping the oldest when full).
  void add_past_epoch(std::uint64_t epoch, MessageSecrets ended, std::vector<Member> leaves);
};

struct MemberStagedCommitState {
  GroupEpochSecrets group_epoch_secrets;
  MessageSecrets message_secrets;
  StagedPublicGroupDiff staged_diff;
  std::vector<EncryptionKeyPair> new_keypairs;
  std::optional<EncryptionKeyPair> new_leaf_keypair_option;
  std::optional<LeafNode> update_path_leaf_node;
};
struct PublicStagedCommitState {
  StagedPublicGroupDiff staged_diff;
  std::optional<LeafNode> update_path_leaf_node;
};

struct StagedCommit {
  ProposalQueue staged_proposal_queue;
  // A commit staged without this member's secrets, or one staged by a member.
  std::variant<PublicStagedCommitState, MemberStagedCommitState> state;

  bool self_removed() const { return std::holds_alternative<PublicStagedCommitState>(state); }
  const StagedPublicGroupDiff& staged_diff() const;
  std::vector<const QueuedProposal*> add_proposals() const { return queued_of_type(staged_proposal_queue, ProposalType::kAdd); }
  std::vector<const QueuedProposal*> remove_proposals() const {
    return queued_of_type(staged_proposal_queue, ProposalType::kRemove);
  }
};

enum class PendingCommitKind : std::uint8_t { Member, External };
struct PendingCommitState {
  PendingCommitKind kind = PendingCommitKind::Member;
  std::unique_ptr<StagedCommit> staged_commit;
};
struct Operational {};
struct Inactive {};
using MlsGroupState = std::variant<Operational, PendingCommitState, Inactive>;

struct MlsGroup {
  MlsGroupJoinConfig join_config;
  PublicGroup public_group;
  GroupEpochSecrets group_epoch_secrets;
  LeafNodeIndex own_leaf_index = 0;
  MessageSecretsStore message_secrets_store;
  ResumptionPskStore resumption_psk_store;
  PendingProposalList pending_proposals;
  std::vector<LeafNode> own_leaf_nodes;
  Bytes aad;  // authenticated data of the next message
  MlsGroupState group_state = Operational{};
  // Set by the holder when it changed `join_config` after loading the group without storing
  // it; the next merge stores the configuration with its own writes and clears the flag.
  bool join_config_changed = false;

  Ciphersuite ciphersuite() const { return public_group.group_context.cipher_suite; }
  std::uint64_t epoch() const { return public_group.group_context.epoch; }
  const Bytes& group_id() const { return public_group.group_context.group_id; }
  bool is_active() const { return !std::holds_alternative<Inactive>(group_state); }
  const StagedCommit* pending_commit() const;
  std::vector<Member> members() const;
};

// MLS-Exporter over the current epoch; refused once the member has left the group.
std::expected<Secret, EpochExportError> export_secret(const MlsGroup& group, std::string_view label, ByteView context,
                                                      std::size_t length);
const Secret& epoch_authenticator(const MlsGroup& group);

}  // namespace grovekit
