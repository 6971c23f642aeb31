#pragma once
// Joining a group from a welcome another member sent when it added this device, in two
// phases. Processing finds this device's own key package in storage (and uses it up
// unless it is a last-resort one), opens the group secrets and the GroupInfo and runs
// the key schedule to the new epoch; it can run alone, to look at a welcome before
// deciding to join. Staging builds and checks the group from the GroupInfo's tree,
// derives the keys of the committer's path and stores the new group.
#include <optional>
#include <vector>

#include "grovekit/group.hpp"
#include "grovekit/key_package.hpp"
#include "grovekit/public_group_import.hpp"
#include "grovekit/stored_json.hpp"
#include "grovekit/welcome.hpp"

namespace grovekit {

// The kinds count from 0, in the order callers know them; several exist for callers that
// share the type and are never produced by the two phases here.
struct WelcomeJoinError
    : ErrorOf<WelcomeJoinError, std::uint8_t, WelcomeDecryptError, InternalLibraryError, PskCheckError, TreeUpdateError,
              PublicGroupFromExternalError, LeafNodeCheckError> {
  enum : std::uint8_t {
    GroupSecretsDecryption = 0, PrivateInitKeyNotFound, LibraryError, CiphersuiteMismatch, GroupInfoDecryption,
    JoinerSecretNotFound, MissingRatchetTree, ConfirmationTagMismatch, InvalidGroupInfoSignature,
    UnsupportedMlsVersion, UnsupportedCapability, UnsupportedCiphersuite, UnknownSender, NotAWelcomeMessage,
    MalformedWelcomeMessage, UnableToDecrypt, UnsupportedExtensions, Psk, NoMatchingEncryptionKey,
    NoMatchingKeyPackage, Tree, PublicGroup, LeafNodeValidation, StorageError, GroupAlreadyExists, KeySchedule,
  };
  static WelcomeJoinError unsupported_ciphersuite(Ciphersuite suite);
  static std::string_view text(std::uint8_t k);
};

// The display text of any welcome-join error.
std::string welcome_join_error_text(const WelcomeJoinError& e);

// The PSK ids a welcome's group secrets may name: resumption PSKs only for a reinit or a
// branch, at most one of those, and every nonce as long as the suite's hash output.
std::expected<void, PskCheckError> validate_welcome_psk_ids(const std::vector<PreSharedKeyId>& ids, Ciphersuite suite);

// Whether one of the welcome's group secrets is addressed to a key package this storage
// holds (the one processing would use); reads only.
StorageResult<bool> holds_key_package_for(StorageProvider& storage, const Welcome& welcome);

// What processing hands to staging. The GroupInfo's signature is not yet checked.
struct ProcessedWelcome {
  KeyPackageBundle bundle;
  GroupInfo group_info;
  std::optional<Secret> path_secret;
  std::vector<PreSharedKeyId> psks;
  EpochSecretSet epoch_secrets;
  MlsGroupJoinConfig join_config;
  Ciphersuite cipher_suite;
};

// The only storage write is the deletion of the used key package's row (never for a
// last-resort key package); it happens before anything is decrypted, so a welcome that
// fails later has still used the key package up.
std::expected<ProcessedWelcome, WelcomeJoinError> process_welcome(StorageProvider& storage,
                                                                  const MlsGroupJoinConfig& join_config, Welcome welcome);

// Writes the epoch's key pairs and then the whole group. The tree comes from the
// GroupInfo's ratchet-tree extension; `out_of_band_tree` is for a tree delivered beside
// the welcome instead (as the conformance vectors hand it), and is then used in its place.
// `skip_lifetime` leaves the lifetimes of the tree's key-package leaves unchecked; devices
// always check them (archived test material carries lifetimes that have long ended).
std::expected<MlsGroup, WelcomeJoinError> stage_welcome(ProcessedWelcome processed, StorageProvider& storage,
                                                        std::optional<NodeVector> out_of_band_tree = std::nullopt,
                                                        bool skip_lifetime = false);

// Both phases in one call.
std::expected<MlsGroup, WelcomeJoinError> join_from_welcome(StorageProvider& storage, const Welcome& welcome,
                                                            const MlsGroupJoinConfig& join_config,
                                                            std::optional<NodeVector> out_of_band_tree = std::nullopt,
                                                            bool skip_lifetime = false);

struct PathKeyPairs {
  std::vector<EncryptionKeyPair> key_pairs;  // lowest node first
  Secret commit_secret;
};

// The key pairs of the nodes the joiner shares with the committer (`sender`), from the
// path secret the welcome carried for their lowest common ancestor. Blank nodes and
// nodes that list `own` as unmerged hold no secret of this path and are passed over.
std::expected<PathKeyPairs, TreeUpdateError> derive_path_key_pairs(const TreeDiff& tree, Ciphersuite suite,
                                                                   Secret path_secret, LeafNodeIndex sender,
                                                                   LeafNodeIndex own);

}  // namespace grovekit
