#pragma once
// Building, signing and encoding GroupInfo, the welcome that lets new members into a
// commit's epoch (group secrets sealed to each key package's init key).
#include <optional>
#include <vector>

#include "grovekit/errors.hpp"
#include "grovekit/ratchet_tree.hpp"
#include "grovekit/update_path.hpp"
#include "grovekit/welcome.hpp"

namespace grovekit {

// The unsigned GroupInfo; refuses a list holding a type that a GroupInfo may not carry.
std::expected<GroupInfo, ExtensionListError> new_group_info_tbs(GroupContext context, Extensions extensions,
                                                                Bytes confirmation_tag, LeafNodeIndex signer);
std::expected<void, ExtensionListError> add_group_info_extension(Extensions& list, Extension extension);
std::expected<GroupInfo, SignatureError> sign_group_info(GroupInfo tbs, const Signer& signer);
std::expected<void, SignatureError> verify_group_info(const GroupInfo& info, SignatureScheme scheme,
                                                      ByteView signature_key);
CodecResult<Bytes> encode_group_info(const GroupInfo& tbs);
CodecResult<Bytes> serialize_group_info(const GroupInfo& info);

Extension make_ratchet_tree_extension(const NodeVector& nodes);
// The same extension for a tree's export, written from the tree without copying its nodes.
Extension make_ratchet_tree_extension(const TreeDiff& tree);
CodecResult<NodeVector> ratchet_tree_from_extensions(const Extensions& list);

using InvitationList = std::vector<std::pair<LeafNodeIndex, KeyPackage>>;

struct GroupSecretsError : ErrorOf<GroupSecretsError, std::uint8_t, InternalLibraryError> {
  enum : std::uint8_t { Internal = 1, Codec };
  static std::string_view text(std::uint8_t) { return {}; }
};

std::expected<std::vector<EncryptedGroupSecrets>, GroupSecretsError> encrypt_group_secrets(
    const TreeDiff& tree, LeafNodeIndex own, const Secret& joiner_secret, InvitationList invitations,
    const std::vector<PathNodeSecret>* plain_path, const std::vector<PreSharedKeyId>& psks,
    ByteView encrypted_group_info, Ciphersuite suite);

// The welcome and the published GroupInfo a commit returns.
struct CommitGroupInfoInputs {
  const GroupContext* context;           // the new epoch's
  const TreeDiff* tree;                  // the commit's tree after all changes
  bool use_ratchet_tree_extension = false;
  Extensions extra_extensions;
  Bytes confirmation_tag;
  LeafNodeIndex committer = 0;
  const Signer* signer = nullptr;
};
struct CommitGroupInfoOutput {
  std::optional<Welcome> welcome;
  std::optional<GroupInfo> group_info;
};
struct WelcomeBuildError : ErrorOf<WelcomeBuildError, std::uint8_t, InternalLibraryError, ExtensionListError,
                                   SignatureError, GroupSecretsError> {
  enum : std::uint8_t { Internal = 1, ExtensionList, Signature, GroupSecrets };
  static std::string_view text(std::uint8_t) { return {}; }
};
std::expected<CommitGroupInfoOutput, WelcomeBuildError> build_commit_group_info(
    const CommitGroupInfoInputs& in, Secret welcome_secret, const Secret& joiner_secret, InvitationList invitations,
    const std::vector<PathNodeSecret>* plain_path, const std::vector<PreSharedKeyId>& psks,
    const Secret* external_secret);

// The external public key of an epoch: DeriveKeyPair(external secret), private half dropped.
CryptoResult<Bytes> external_public_key(Ciphersuite suite, const Secret& external_secret);

}  // namespace grovekit
