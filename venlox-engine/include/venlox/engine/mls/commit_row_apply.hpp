#pragma once
// One step of the commit-log replay: a logged commit, still in the base64 text the
// delivery service sent, is decoded, checked to be a commit of the conversation's own group
// and processed and merged into the stored group. A step either advances the group by one
// epoch, fails with the reason (the group's stored state is then wiped so that it can be
// rebuilt, except on EpochDesync which the caller finds), or holds because the stored group
// cannot be read.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

// A commit that merged: the group's epoch afterwards, the leaves whose (user, device) was
// not in the group before, and whether the commit removed this device.
struct AppliedRow {
  std::uint64_t new_epoch = 0;
  std::vector<TreeMemberIdentity> added;
  bool removed_self = false;
};
// The stored group does not read; nothing was changed.
struct RowHeld {};
using RowOutcome = std::variant<AppliedRow, ReplayFailure, RowHeld>;

// Applies one logged commit to the stored group of (conversation, generation), whose
// epoch the replay expects to be `expected_epoch`. The caller holds the database slot.
// A text that is not base64 is a MalformedCommit of this row, like bytes that are not an
// MLS message. Every failure is logged with the conversation and epoch.
RowOutcome apply_commit_row(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::string_view commit_text, std::uint64_t expected_epoch);

}  // namespace venlox::engine::mls
