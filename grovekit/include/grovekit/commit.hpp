#pragma once
// Creating a group, building a commit on it (proposal selection, checks, proposal
// application, path, framing, transcript hashes, key schedule, welcome and GroupInfo),
// staging it as the group's pending commit, and merging a staged commit.
#include <optional>
#include <vector>

#include "grovekit/group_info.hpp"
#include "grovekit/persistence.hpp"

namespace grovekit {

struct GroupCreateConfig {
  Ciphersuite ciphersuite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  MlsGroupJoinConfig join_config;
  std::optional<Bytes> group_id;  // random 16 bytes when absent
  std::optional<Capabilities> capabilities;
  std::optional<Lifetime> lifetime;
  Extensions group_context_extensions;
};

struct GroupCreateError {
  std::string text;
  std::string message() const { return text; }
};
// Creates a one-member group at epoch 0, stores it and its first key pair.
std::expected<MlsGroup, GroupCreateError> create_group(StorageProvider& storage, const Signer& signer,
                                                       const CredentialWithKey& credential,
                                                       const GroupCreateConfig& config);

struct CommitOptions {
  std::vector<Proposal> own_proposals;
  bool consume_pending_proposals = false;
  bool force_self_update = false;
  LeafNodeParameters leaf_node_parameters;
  std::optional<bool> create_group_info;  // default: the group's use_ratchet_tree_extension
  Extensions extra_group_info_extensions;
};

// The PSKs of the own proposals, then of the pending ones, from the group's store or storage.
std::expected<PskList, PskCheckError> load_commit_psks(const MlsGroup& group, StorageProvider& storage,
                                                       const CommitOptions& options);

// The key schedule of a commit's new epoch, the same for committer and receivers.
struct NextEpoch {
  Secret joiner_secret;
  Secret welcome_secret;
  EpochSecretSet secrets;
};
std::expected<NextEpoch, CommitBuildError> next_epoch_secrets(Ciphersuite suite, const Secret& init_secret,
                                                             std::optional<Secret> commit_secret, PskList psks,
                                                             ByteView serialized_group_context);

struct CommitBuildOutput {
  AuthenticatedContent commit;
  std::optional<Welcome> welcome;
  StagedCommit staged_commit;
  std::optional<GroupInfo> group_info;
};

// Leaves the group unchanged.
std::expected<CommitBuildOutput, CommitBuildError> build_commit(const MlsGroup& group, const CommitOptions& options,
                                                                PskList psks, const Signer& signer);

struct StagedCommitMessages {
  MlsMessage commit;
  std::optional<Welcome> welcome;
  std::optional<GroupInfo> group_info;
  ProtocolVersion version;
};
struct OwnCommitStageError {
  enum class Kind : std::uint8_t { Storage, Framing } kind;
  std::string text;
  std::string message() const { return text; }
};
std::expected<StagedCommitMessages, OwnCommitStageError> stage_commit(MlsGroup& group, StorageProvider& storage,
                                                                   CommitBuildOutput output);

struct MergeCommitError : ErrorOf<MergeCommitError, std::uint8_t, InternalLibraryError, GroupUseError> {
  enum : std::uint8_t { Internal = 1, GroupState, Storage };
  MlsStorageError storage_error;
  static std::string_view text(std::uint8_t k) {
    return k == Storage ? "Error writing updated group data to storage." : "";
  }
};
std::expected<void, MergeCommitError> merge_own_commit(MlsGroup& group, StorageProvider& storage);
std::expected<void, MergeCommitError> merge_commit_into_group(MlsGroup& group, StorageProvider& storage,
                                                              StagedCommit staged);
// Drops a member pending commit and stores the group as operational.
StorageResult<void> clear_pending_commit(MlsGroup& group, StorageProvider& storage);

// The GroupInfo of the current epoch: ratchet tree and external public key, fresh tag.
std::expected<GroupInfo, WelcomeBuildError> make_current_group_info(const MlsGroup& group, const Signer& signer);

}  // namespace grovekit
