#pragma once
// The receiving side: taking in a received protocol message (opening or verifying it,
// checking its sender and content, staging a commit), and joining a group from a
// welcome. Processing never merges anything; the caller decides what to do with the
// result. A sender's ratchet moves on only once its message passed every check.
#include <string>
#include <variant>

#include "grovekit/commit.hpp"
#include "grovekit/key_package.hpp"

namespace grovekit {

struct IncomingError {
  std::string text;
  std::string message() const { return text; }
};

struct ProcessMessageError
    : ErrorOf<ProcessMessageError, std::uint8_t, InternalLibraryError, MessageCheckError, GroupUseError, StageCommitError> {
  enum : std::uint8_t {
    Internal = 1, Storage, IncompatibleWireFormat, Validation, GroupState, InvalidCommit,
    UnauthorizedExternalApplicationMessage, UnauthorizedExternalCommitMessage, UnsupportedProposalType,
  };
  static std::string_view text(std::uint8_t k);
};

struct ReceivedProposal { QueuedProposal proposal; };
struct ExternalJoinProposal { QueuedProposal proposal; };
struct OwnCommit {};   // our pending commit came back
struct OwnMessage {};  // a private message we sent ourselves; not decrypted
using ProcessedContent =
    std::variant<ApplicationData, ReceivedProposal, ExternalJoinProposal, StagedCommit, OwnCommit, OwnMessage>;

struct ProcessedMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ProcessedContent content;
  Credential credential;
};

// Takes in one received public or private message. The group changes only in the secret
// tree of the message's epoch, and the message secrets are written to storage after a
// private message passed every check; a refused message leaves both as they were.
std::expected<ProcessedMessage, ProcessMessageError> process_message(MlsGroup& group, StorageProvider& storage,
                                                                     const MlsMessage& message);

// A proposal message as a queued proposal, referenced by the hash of its authenticated content.
std::expected<QueuedProposal, InternalLibraryError> queued_proposal_from_message(Ciphersuite suite,
                                                                                 const AuthenticatedContent& content);

// The key pairs of the group's own leaf nodes, each from its "EncryptionKeyPair" row keyed
// by the leaf's encryption key; any key that cannot be read is "Missing decryption key.".
std::expected<std::vector<EncryptionKeyPair>, StageCommitError> load_own_leaf_key_pairs(StorageProvider& storage,
                                                                                       const MlsGroup& group);

// Processes a message that must be another member's commit and returns its staged form.
std::expected<StagedCommit, ProcessMessageError> stage_received_commit(MlsGroup& group, StorageProvider& storage,
                                                                       const MlsMessage& message);

}  // namespace grovekit
