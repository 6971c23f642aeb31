#pragma once
// The bytes of the commit this device staged as a group's pending commit, kept beside the
// pending state in the same savepoint. A pending commit outlives a crash or a lost answer;
// whether it may be merged is only known by comparing these bytes with the commit the
// delivery service's log holds for that epoch. Merging one blind forks the device off the
// group when the commit was never sent or lost the epoch.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grovekit/commit.hpp"
#include "grovekit/group.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

inline constexpr std::string_view kStagedCommitMarker = "venlox_staged_commit";

// Stages a built commit as the group's pending commit and keeps its encoded bytes, both or
// neither. The staged messages, or the staging error's text.
std::expected<grovekit::StagedCommitMessages, std::string> stage_commit_recorded(core::db::Connection& db,
                                                                                grovekit::MlsGroup& group,
                                                                                grovekit::CommitBuildOutput output);

// The kept bytes of the commit staged on `epoch` of the group id; none when none was kept
// for that epoch (or the read failed).
std::optional<grovekit::Bytes> read_staged_commit(core::db::Connection& db, grovekit::ByteView group_id,
                                                  std::uint64_t epoch);
void forget_staged_commit(core::db::Connection& db, grovekit::ByteView group_id);

// Drops a pending commit still in a group that settle_staged_commit already looked at: only
// the log can say whether it was accepted, so it is never merged blind. The storage error's
// text on failure.
std::expected<void, std::string> drop_unsettled_commit(core::db::Connection& db, grovekit::MlsGroup& group,
                                                       std::string_view conversation_id, std::string_view log_tag);

enum class StagedCommitFate : std::uint8_t { none, merged, cleared };

// Settles a member commit still pending in the conversation's current group: merged when
// the log's commit at its epoch is exactly the kept bytes, cleared when the log holds
// another one (or none) or no bytes were kept. When the log cannot be read the commit stays
// staged and the read's error is returned. The caller holds the group lock; the database
// slot is taken only around the local steps.
core::asio::awaitable<core::CoreResult<StagedCommitFate>> settle_staged_commit(std::shared_ptr<core::AppState> state,
                                                                              std::string conversation_id,
                                                                              std::string log_tag);

}  // namespace venlox::engine::mls
