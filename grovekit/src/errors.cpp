/*
 * Turns numeric error kinds into readable messages. Each text function keeps a constant table and
 * looks its kind up through pick, so the order of a table is tied to the numbering of that error
 * type's kinds. Messages that must carry a value, such as an extension type or a timestamp, are
 * built by factory functions instead, which pass the finished string to with_text together with
 * the kind. InternalLibraryError takes a third way and assembles its message from a cause when
 * asked. The tables are the only static data and are never written.
 */
#include "grovekit/errors.hpp"

#include <fmt/format.h>

namespace grovekit {

namespace {

// A kind's fixed text from a table indexed by kind (kinds count from 1).
template <std::size_t N>
std::string_view pick(const std::string_view (&texts)[N], std::uint8_t k) {
  // Kind 1 reads texts[0] and kind N reads the last entry. Kind 0 and kinds above N give an empty
  // view, and testing k >= 1 first keeps k - 1 from wrapping below zero. The views refer to string
  // literals, so a caller may keep the result for the life of the program.
  return k >= 1 && k <= N ? texts[k - 1] : std::string_view{};
}

}  // namespace

// The cause decides which member is read: codec for MissingBoundsCheck, crypto for CryptoError,
// and text for Custom. The other members play no part in the message, so whoever builds the error
// has to fill the one that matches its cause.
std::string InternalLibraryError::message() const {
  switch (cause) {
    case Cause::MissingBoundsCheck:
      return "InternalLibraryError { MissingBoundsCheck: " + codec.display() + " }";
    case Cause::CryptoError:
      return "InternalLibraryError { CryptoError: " + std::string(venlox::crypto::crypto_error_name(crypto)) + " }";
    case Cause::Custom:
      // Leaves the switch for the return below it, which also serves a cause value outside the
      // three cases, so that the function returns a string on every path.
      break;
  }
  // Only this form ends in a newline. Code that compares messages or adds its own line ending has
  // to allow for that.
  return "InternalLibraryError: " + text + "\n";
}

// k selects the closing phrase by its distance from ExtensionTypeNotValidInLeafNode: distance 0
// gives "leaf nodes." and distance 3 gives "the group info.". The index is not checked, so k must
// be one of four consecutive kinds starting there, in the order of the phrases.
// group_info_extensions passes ExtensionTypeNotValidInGroupInfo, which therefore has to lie three
// after the first.
ExtensionListError ExtensionListError::not_valid(std::uint8_t k, ExtensionType t) {
  static constexpr std::string_view where[] = {"leaf nodes.", "the group context.", "key packages.", "the group info."};
  return with_text(k, "The provided extension list contains an extension of type " + extension_type_name(t) +
                          " that is not allowed in " + std::string(where[k - ExtensionTypeNotValidInLeafNode]));
}

// The blank entries hold places 3 to 6, so the GroupInfo text stays at kind 7. Removing one would
// move that text to kind 6. The messages with a type name in them come from not_valid, not from
// this table.
std::string_view ExtensionListError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "The provided extension list contains duplicate extensions.",
      "The specified extension could not be found.",
      "", "", "", "",
      "The provided extension cannot be added directly to the GroupInfo.",
  };
  return pick(t, k);
}

// Only formats the two numbers; the comparison is up to the caller. With not_after 100 and now 150
// the text reads "Lifetime is in the past: not_after=100, now=150.". Both parameters have the same
// type, so swapped arguments would compile and give a misleading message.
LifetimeCheckError LifetimeCheckError::in_past(std::uint64_t not_after, std::uint64_t now) {
  return with_text(InPast, fmt::format("Lifetime is in the past: not_after={}, now={}.", not_after, now));
}

// Takes the lower bound of the lifetime, where in_past takes the upper one, and again puts the
// bound before the current time.
LifetimeCheckError LifetimeCheckError::in_future(std::uint64_t not_before, std::uint64_t now) {
  return with_text(InFuture, fmt::format("Lifetime is in the future: not_before={}, now={}.", not_before, now));
}

// InPast and InFuture get their wording from the two factories above, because it includes
// timestamps. The one fixed text is the third entry and so answers kind 3.
std::string_view LifetimeCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {"", "", "System time is before UNIX epoch."};
  return pick(t, k);
}

// A new text belongs at the position of its kind, not beside a similar one. Kinds 11 and 12 look
// alike but describe opposite directions: a leaf credential that some members do not support, and
// a member's credential that this leaf does not support.
std::string_view LeafNodeCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "Extensions are not acceptable.",
      "Proposals are not acceptable.",
      "Credentials are not acceptable.",
      "The leaf node's credential type is not listed in the leaf node's capabilities.",
      "The leaf node's extension types are not (all) listed in the leaf node's capabilities.",
      "The group's ciphersuite is not listed in the leaf node's capabilities.",
      "The leaf node's signature key is already used in the group.",
      "The leaf node's encryption key is already used in the group.",
      "The leaf node source is invalid in the given context.",
      "The leaf node credential is not supported by all members in the group.",
      "The credential used by a member is not supported by this leaf node.",
  };
  return pick(t, k);
}

// Has the same wording as ExtensionListError::not_valid gives for key packages, but under this
// type's own kind. The sentence is written out in both places, so a change to one does not reach
// the other.
KeyPackageCheckError KeyPackageCheckError::extension_not_allowed(ExtensionType t) {
  return with_text(ExtensionNotAllowed, "The provided extension list contains an extension of type " +
                                            extension_type_name(t) + " that is not allowed in key packages.");
}

// Two places are held before the first wording, so the missing lifetime is kind 3 and the protocol
// version is kind 9. Kinds 5 and 6 keep the key package signature apart from the leaf node
// signature.
std::string_view KeyPackageCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "", "",
      "The lifetime of the leaf node is missing.",
      "A key package extension is not supported in the leaf's capabilities.",
      "The key package signature is not valid.",
      "The leaf node signature is not valid.",
      "Invalid LeafNode source type",
      "The init key and the encryption key are equal.",
      "The protocol version is not valid.",
      "",
  };
  return pick(t, k);
}

// Verification is kind 1 and generation is kind 2. Other tables here repeat the generation text
// under other numbers, for example 5 in KeyPackageBuildError and 8 in CommitBuildError, so a kind
// means nothing without its error type.
std::string_view SignatureError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {"Signature verification failed.", "Signature generation failed."};
  return pick(t, k);
}

// Goes through a factory because the suite's name is part of the sentence, which a constant table
// could not hold.
KeyPackageBuildError KeyPackageBuildError::unsupported_ciphersuite(Ciphersuite suite) {
  return with_text(UnsupportedCiphersuite,
                   fmt::format("Ciphersuite {} is not supported by the crypto provider.", ciphersuite_name(suite)));
}

// The fixed wordings answer kinds 2, 4 and 5. The blank at place 3 keeps the storage text from
// sliding down to kind 3.
std::string_view KeyPackageBuildError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "", "The ciphersuite does not match the signature scheme.", "", "Accessing storage failed.",
      "Signature generation failed.",
  };
  return pick(t, k);
}

std::string_view PskCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "", "More than 2^16 PSKs were provided.", "The PSK could not be found in the store.",
      "Failed to write PSK storage.",
  };
  return pick(t, k);
}

// Blanks at 13 and 15 separate the later texts: unsupported proposal type is kind 14 and
// ExternalInit in a regular commit is kind 16. Inserting a text in the middle renumbers everything
// after it.
std::string_view ProposalCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "The sender could not be matched to a member of the group.",
      "Duplicate signature key in proposals and group.",
      "Duplicate encryption key in proposals and group.",
      "Duplicate init key in proposals.",
      "The HPKE init and encryption keys are the same.",
      "Duplicate remove proposals for the same member.",
      "The remove proposal referenced a non-existing member.",
      "Found an update from a non-member.",
      "The Commit includes update proposals from the committer.",
      "The capabilities of the add proposal are insufficient for this group.",
      "The add proposal's ciphersuite or protocol version do not match the ones in the group context.",
      "",
      "The proposal type is not supported by all group members.",
      "",
      "Found ExternalInit proposal in regular commit",
      "",
  };
  return pick(t, k);
}

// Kinds 3 and 5 share one wording, so the message alone cannot tell them apart. Code that needs
// the difference has to look at the kind.
std::string_view ContextExtensionsCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "Commit has more than one GroupContextExtensions proposal.",
      "",
      "The new required capabilties contain extension types that are not supported by all group members.",
      "Proposal changes the immutable metadata extension, which is not allowed.",
      "The new required capabilties contain extension types that are not supported by all group members.",
      "An extension in the group context extensions is not listed in the required capabilties' extension types.",
      "",
  };
  return pick(t, k);
}

std::string_view ExternalCommitCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "No ExternalInit proposal found.",
      "Multiple ExternalInit proposal found.",
      "Found inline Add or Update proposals.",
      "Found multiple inline Remove proposals.",
      "Remove proposal targets the wrong group member.",
      "External Commit has to contain a path.",
      "Found a referenced proposal in an External Commit.",
      "External committer's leaf node does not support all group context extensions.",
  };
  return pick(t, k);
}

// The fixed texts run without a gap from kind 2 to kind 8.
std::string_view TreeUpdateError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "The derived public key doesn't match the one in the tree.",
      "Found two KeyPackages with the same public key.",
      "Couldn't find our own key package in this tree.",
      "The tree is malformed.",
      "A parent hash was invalid.",
      "An update failed because the provided credential has a different identity than the one in the leaf node.",
      "Signature generation failed.",
  };
  return pick(t, k);
}

// Runs of blanks sit at 6 to 7 and 10 to 12, which makes miscounting easy: signature generation is
// kind 8, the missing credential is 9, and the full tree is 13.
std::string_view CommitBuildError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "Missing own key to apply proposal.",
      "The Commit tried to remove self from the group. This is not possible.",
      "The proposal queue is missing a proposal for the commit.",
      "A proposal has the wrong sender type.",
      "",
      "",
      "Signature generation failed.",
      "Credential is missing from external commit.",
      "",
      "",
      "",
      "The tree is full, we cannot add any more leaves.",
      "Invalid LeafNodeParameters. CredentialWithKey can't be set with new signer.",
      "Invalid external commit.",
      "",
  };
  return pick(t, k);
}

// Has no blanks, so kinds 1 to 4 each have a fixed wording.
std::string_view TreeImportError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "The ratchet tree has no nodes.",
      "The ratchet tree has trailing blank nodes.",
      "Invalid node signature.",
      "Wrong node type.",
  };
  return pick(t, k);
}

// Kinds 4 and 5 are opposites: the first is for an operation blocked by a pending commit, the
// second for one that needs a pending commit and has none.
std::string_view GroupUseError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "Tried to use a group after being evicted from it.",
      "Can't create message because a pending proposal exists.",
      "Can't execute operation because a pending commit exists.",
      "Can't execute operation because there is no pending commit",
      "Requested pending proposal hasn't been found in local pending proposals.",
  };
  return pick(t, k);
}

std::string_view EpochExportError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {"", "The requested key length is too long.", ""};
  return pick(t, k);
}

std::string_view StorageAccessError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {"", "Error interacting with storage."};
  return pick(t, k);
}

// The two adjacent literals in the middle join into a single entry, kind 5. A comma between them
// would split the sentence and push the u32::MAX text from kind 6 to 7.
std::string_view RatchetSecretError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "Generation is too old to be processed.",
      "Generation is too far in the future to be processed.",
      "Index out of bounds",
      "The requested secret was deleted to preserve forward secrecy.",
      "Cannot create decryption secrets from own sender ratchet or encryption secrets from the sender ratchets of "
      "other members.",
      "Ratchet generation has reached `u32::MAX`.",
      "An unrecoverable error has occurred due to a bug in the implementation.",
  };
  return pick(t, k);
}

std::string_view OpenMessageError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "Couldn't find a ratcheting secret for the given sender and generation.",
      "An error occurred during AEAD decryption.",
      "The WireFormat was not PrivateMessage.",
      "The content is malformed.",
  };
  return pick(t, k);
}

// The longest table, reaching kind 27. Blanks at 15, 19 and 26 keep the later texts in place, so
// "Invalid extension" is found at 27.
std::string_view MessageCheckError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "Message group ID differs from the group's group ID.",
      "Message epoch differs from the group's epoch.",
      "The PublicMessage is not a Commit despite the sender begin of type NewMemberCommit.",
      "The PublicMessage is not an external Add proposal despite the sender begin of type NewMemberProposal.",
      "The Commit doesn't have a path despite the sender being of type NewMemberCommit.",
      "The PublicMessage contains an application message but was not encrypted.",
      "Sender is not part of the group.",
      "Membership tag is missing.",
      "Membership tag is invalid.",
      "The confirmation tag is missing.",
      "Wrong wire format.",
      "Verifying the signature failed.",
      "An application message was sent from an external sender.",
      "",
      "The message is from an epoch too far in the past.",
      "The provided external sender is not authorized to send external proposals",
      "The group doesn't contain external senders extension",
      "",
      "The update path contains an invalid type of leaf node.",
      "Invalid LeafNode signature.",
      "Invalid LeafNode source type",
      "Invalid sender type",
      "The Commit includes update proposals from the committer.",
      "The ciphersuite in the KeyPackage of the Add proposal does not match the group context.",
      "",
      "Invalid extension",
  };
  return pick(t, k);
}

}  // namespace grovekit
