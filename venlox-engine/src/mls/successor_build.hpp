#pragma once
// Building a migration's successor group in a unit of its own: the group-creation records
// and the submission records both name a Welcome record of their own, so each side is
// included on its own and the move hands plain values between them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

struct SuccessorWelcome {
  std::string user_id;
  std::string device_id;
  crypto::Bytes welcome;
};

// The successor's opening commit with its Welcomes and GroupInfo, staged as the new
// group's pending commit.
struct SuccessorCommit {
  crypto::Bytes commit;
  std::optional<crypto::Bytes> group_info;
  std::vector<SuccessorWelcome> welcomes;
  std::optional<std::string> added_user_ids;
  std::optional<std::string> added_device_ids;
};

struct SuccessorPackage {
  DevicePair device;
  crypto::Bytes key_package;
};

// Creates the group of `generation` in the current suite with this device as creator and
// every claimed package added; none when nothing could be built. Runs under the database
// slot.
core::CoreResult<std::optional<SuccessorCommit>> build_successor(core::db::Connection& db, core::SignerCache& signers,
                                                                 const std::string& conversation_id,
                                                                 std::int64_t generation, const DevicePair& creator,
                                                                 const std::vector<SuccessorPackage>& packages,
                                                                 const UserIdSet& members, const PairSet& registered,
                                                                 const IdentityDirectory& identities);

}  // namespace venlox::engine::mls
