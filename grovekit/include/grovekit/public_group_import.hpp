#pragma once
// A group's public part from a ratchet tree and a GroupInfo received from outside: the
// one place where such a tree is checked as a whole (shape, parent hashes, key
// uniqueness, unmerged leaves, signer, GroupInfo signature, tree hash, version, and
// every leaf against the group) before any of it is used.
#include "grovekit/group_info.hpp"
#include "grovekit/public_group_diff.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

struct PublicGroupFromExternalError
    : ErrorOf<PublicGroupFromExternalError, std::uint8_t, InternalLibraryError, TreeImportError, LeafNodeCheckError> {
  enum : std::uint8_t {
    Internal = 1, Tree, UnknownSigner, InvalidGroupInfoSignature, TreeHashMismatch, UnsupportedProtocolVersion,
    UnsupportedCiphersuite, LeafValidation, Storage, UnmergedLeafNotADescendant, UnmergedLeafMissingOnPath,
    DuplicateEncryptionKey, DuplicateSignatureKey, MalformedTree, InvalidParentHash,
  };
  static std::string_view text(std::uint8_t k);
  // For callers that report a storage failure of their own in this error.
  static PublicGroupFromExternalError storage(const MlsStorageError& e);
};

// The public group with the proposals it was handed; those join the group unchecked.
struct ImportedPublicGroup : PublicGroup {
  PendingProposalList proposal_store;
};

// `skip_lifetime` leaves the lifetimes of key-package leaves unchecked; joins keep it off.
std::expected<ImportedPublicGroup, PublicGroupFromExternalError> public_group_from_external(
    NodeVector nodes, const GroupInfo& info, PendingProposalList proposal_store = {}, bool skip_lifetime = false);
// The same with the lifetimes checked at `now`, in whole seconds since the UNIX epoch.
std::expected<ImportedPublicGroup, PublicGroupFromExternalError> public_group_from_external_at(
    std::uint64_t now, NodeVector nodes, const GroupInfo& info, PendingProposalList proposal_store, bool skip_lifetime);

// The same for a GroupInfo whose signature the caller found to verify under leaf `signer`,
// whatever leaf its signer field names: that leaf's key is the one it is checked under.
std::expected<ImportedPublicGroup, PublicGroupFromExternalError> public_group_from_external_signed_by(
    NodeVector nodes, const GroupInfo& info, LeafNodeIndex signer);

// Every present leaf, in leaf order, against the group it sits in: its own rules, the
// group's suite, version and required capabilities, credential types both ways, and
// (unless skipped) the lifetime of a key-package leaf at `now`. The first failure decides.
std::expected<void, LeafNodeCheckError> validate_tree_leaves(const PublicGroup& group, bool skip_lifetime,
                                                             std::uint64_t now);

}  // namespace grovekit
