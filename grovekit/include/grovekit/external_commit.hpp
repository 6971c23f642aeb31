#pragma once
// Joining a group by external commit: the joiner builds its own leaf, path and epoch from
// a published GroupInfo. (The members' side of the external init is in the key schedule.)
#include <optional>

#include "grovekit/commit.hpp"

namespace grovekit {

// The secret both sides export from the HPKE context of the external init.
inline constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

struct ExternalInit {
  Bytes kem_output;
  Secret init_secret;
};
CryptoResult<ExternalInit> external_init_for_joiner(Ciphersuite suite, ByteView external_pub);

struct ExternalJoin {
  MlsGroup group;     // holds the commit as its External pending commit
  MlsMessage commit;  // always a public message
};
// `info` is the group's published GroupInfo with its ratchet tree; `resync_leaf` names an
// old leaf of the joiner to remove in the same commit; `signer_leaf`, when given, is the
// leaf whose key the GroupInfo's signature is checked under instead of its signer field's.
std::expected<ExternalJoin, CommitBuildError> build_external_commit(StorageProvider& storage, const GroupInfo& info,
                                                                    const CredentialWithKey& credential,
                                                                    const Signer& signer, Bytes authenticated_data,
                                                                    const MlsGroupJoinConfig& join_config,
                                                                    std::optional<LeafNodeIndex> resync_leaf = {},
                                                                    std::optional<LeafNodeIndex> signer_leaf = {});

}  // namespace grovekit
