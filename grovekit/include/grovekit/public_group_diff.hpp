#pragma once
// The working copy of a group's public state that a commit is computed on: applying the
// selected proposals in a fixed order, the committer's update path, the move to the next
// epoch, the transcript hashes, and staging the result for a later merge.
#include <optional>
#include <vector>

#include "grovekit/proposal_queue.hpp"
#include "grovekit/ratchet_tree.hpp"
#include "grovekit/update_path.hpp"

namespace grovekit {

// What a group shares with every member: tree, context and the two transcript values.
struct PublicGroup {
  TreeSync tree;
  GroupContext group_context;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
};

struct WorkingPublicState {
  TreeDiff diff;
  GroupContext group_context;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
};

struct StagedPublicGroupDiff {
  StagedTreeSyncDiff staged_diff;
  GroupContext group_context;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
};

struct ProposalOutcome {
  std::vector<std::pair<LeafNodeIndex, KeyPackage>> invitation_list;
  std::vector<PreSharedKeyId> psks;
  std::optional<Bytes> external_init;
  std::optional<Extensions> extensions;
  bool path_required = false;
  bool self_removed = false;
};

struct LeafNodeParameters {
  std::optional<CredentialWithKey> credential_with_key;
  std::optional<Capabilities> capabilities;
  std::optional<Extensions> extensions;
  bool empty() const { return !credential_with_key && !capabilities && !extensions; }
};

// A member commit, or an external commit by the joiner with this credential.
struct CommitKind {
  std::optional<CredentialWithKey> external_joiner;
  bool is_external() const { return external_joiner.has_value(); }
};

struct PathOutcome {
  std::optional<Secret> commit_secret;
  std::optional<UpdatePath> update_path;
  std::vector<PathNodeSecret> plain_path;
  std::vector<EncryptionKeyPair> new_keypairs;  // the leaf's, then the path nodes'
  LeafNodeIndex committer = 0;                  // the joiner's new leaf for an external commit
};

// The public state of a group being created: no proposals yet, and the interim
// transcript hash of the initial confirmation tag over the context's confirmed hash.
std::expected<PublicGroup, InternalLibraryError> new_public_group(TreeSync tree, GroupContext context,
                                                                 Bytes confirmation_tag);

WorkingPublicState empty_public_group_diff(const PublicGroup& group);

std::expected<ProposalOutcome, InternalLibraryError> apply_selected_proposals(WorkingPublicState& state,
                                                                               const ProposalQueue& queue,
                                                                               LeafNodeIndex own);

std::expected<void, InternalLibraryError> advance_group_context(WorkingPublicState& state,
                                                                std::optional<Extensions> extensions);

std::expected<PathOutcome, CommitBuildError> build_commit_path(WorkingPublicState& state, const CommitKind& kind,
                                                               const ExclusionSet& exclusions,
                                                               const LeafNodeParameters& params, const Signer& signer,
                                                               std::optional<Secret> first_path_secret,
                                                               std::optional<Extensions> new_extensions,
                                                               LeafNodeIndex own);

std::expected<void, InternalLibraryError> advance_confirmed_transcript_hash(WorkingPublicState& state,
                                                                            const AuthenticatedContent& commit);
std::expected<void, InternalLibraryError> advance_interim_transcript_hash(WorkingPublicState& state,
                                                                          Bytes confirmation_tag);

std::expected<StagedPublicGroupDiff, InternalLibraryError> into_staged_public_group_diff(WorkingPublicState state);

void merge_public_diff(PublicGroup& group, StagedPublicGroupDiff staged);

}  // namespace grovekit
