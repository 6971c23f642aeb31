#pragma once
// A group's public part from a ratchet tree and a GroupInfo received from outside: the
// one place where such a tree is checked as a whole (shape, unmerged leaves, parent
// hashes, key uniqueness, signer, GroupInfo signature, tree hash, version) before any
// of it is used.
#include "grovekit/group_info.hpp"
#include "grovekit/public_group_diff.hpp"

namespace grovekit {

struct PublicGroupFromExternalError
    : ErrorOf<PublicGroupFromExternalError, std::uint8_t, InternalLibraryError, TreeImportError, LeafNodeCheckError> {
  enum : std::uint8_t {
    Internal = 1, Tree, UnknownSigner, InvalidGroupInfoSignature, TreeHashMismatch, UnsupportedProtocolVersion,
    UnsupportedCiphersuite, LeafValidation, Storage, UnmergedLeafNotADescendant, UnmergedLeafMissingOnPath,
    DuplicateEncryptionKey, DuplicateSignatureKey, MalformedTree, InvalidParentHash,
  };
  static std::string_view text(std::uint8_t k);
};

std::expected<PublicGroup, PublicGroupFromExternalError> public_group_from_external(NodeVector nodes,
                                                                                    const GroupInfo& info);

}  // namespace grovekit
