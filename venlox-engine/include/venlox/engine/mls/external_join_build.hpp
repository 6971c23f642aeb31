#pragma once
// The local half of an external join: reading the GroupInfo the delivery service stores,
// listing whose account keys matter for it, and turning it into this device's new branch
// of the group. The branch is refused unless every leaf of the GroupInfo's tree may belong
// to its account and the GroupInfo was signed by a device of a current member; it is
// stored, merged and marked unconfirmed in one savepoint, so a crash never leaves a branch
// that looks confirmed. Nothing here talks to the network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/tree_node.hpp"
#include "grovekit/welcome.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

// The commit (an MLS message carrying a public message) and the new epoch's GroupInfo in
// the bare encoding, when one was made.
struct ExternalJoinOutput {
  grovekit::Bytes commit;
  std::optional<grovekit::Bytes> group_info;
};

// The stored GroupInfo in either wire form: an MLS message whose body is a GroupInfo, or
// (older publishers) the bare GroupInfo, accepted with a log line. Errors: "expected
// GroupInfo in mls_group_info, got Discriminant(<kind>)" and "stored group_info failed to
// deserialize as an MlsMessage envelope (..) and as a bare GroupInfo (..)".
core::CoreResult<grovekit::GroupInfo> decode_stored_group_info(grovekit::ByteView bytes);

// The roster's user ids (empty without a roster).
std::vector<std::string> collect_user_ids(const std::optional<UserIdSet>& roster);
// Appends the user id of every leaf of `nodes`, in tree order.
void append_tree_user_ids(std::vector<std::string>& user_ids, const grovekit::NodeVector& nodes);

// "external join for <conversation> generation <g>: <reason> — refusing to adopt this lineage"
std::string external_join_refusal(std::string_view conversation_id, std::int64_t generation, std::string_view reason);

// Writes the unconfirmed-join marker of (conversation, generation) with the merged epoch;
// the database error is returned, not logged.
core::CoreResult<void> write_unconfirmed_join(core::db::Connection& db, std::string_view conversation_id,
                                              std::int64_t generation, std::uint64_t epoch);

// Checks the GroupInfo, builds the external commit and keeps the result as this device's
// unconfirmed branch of (conversation, generation). The caller holds the database slot for
// the whole call. Every refusal and failure is an error text; a failed marker write is the
// database's error and leaves nothing of the branch stored.
core::CoreResult<ExternalJoinOutput> external_join_from_group_info(
    core::db::Connection& db, core::SignerCache& signers, std::string_view conversation_id, std::int64_t generation,
    std::string_view user_id, std::string_view device_id, grovekit::Ciphersuite suite, const grovekit::GroupInfo& info,
    const IdentityDirectory& directory, const std::optional<UserIdSet>& roster);

}  // namespace venlox::engine::mls
