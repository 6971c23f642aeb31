#pragma once
// What a commit-log replay pass does with what it found: leaves added without proof of
// their account are checked again, reported and handed to a background reconcile; the
// epochs this device spent outside the tree are recorded; a commit of this device that
// never landed is dropped; a newer generation is adopted or joined; the GroupInfo and the
// pin, file and voice keys follow the group; a group the replay gave up is rebuilt, by
// waiting for a pending Welcome or by external commit; and the commit-log probe is
// scheduled.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/catch_up_slot.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"

namespace venlox::engine::mls {

// Everything the replay hands over to its follow-up.
struct ReplayOutcome {
  std::string conversation_id;
  std::string user_id;
  std::int64_t generation = 0;
  std::uint64_t expected_epoch = 0;  // the epoch the group reached
  std::optional<ReplayBound> bound;
  // The envelopes each merge opened first; `pass_envelopes` when the ingest pass gave them
  // (only then does the replay move on to a newer generation itself).
  std::shared_ptr<MergeEnvelopes> envelopes;
  bool pass_envelopes = false;
  bool hold = false;  // an epoch's envelopes could not be stored: the replay stopped there
  bool advanced = false;
  std::optional<ReplayFailure> failure;
  std::optional<std::uint64_t> removal_epoch;
  std::vector<FlaggedLeaf> flagged;
  std::vector<core::CommitWire> commits;
  std::string device_id;
  std::optional<core::GroupPosition> published_head;
  std::shared_ptr<core::MlsCatchUpPass> catch_up;
  CatchUpMarker catch_up_marker;
};

// True only for a state whose device is registered and whose user is a member; otherwise
// logs why the device stays out.
bool may_external_join(const std::optional<core::ConversationState>& state, std::string_view conversation_id,
                       std::string_view user_id);

struct LaterGeneration {
  std::int64_t generation = 0;
};
struct LaterGenerationUnreadable {
  std::int64_t generation = 0;
};
struct NoLaterGeneration {};
using LaterGenerationLookup = std::variant<LaterGeneration, LaterGenerationUnreadable, NoLaterGeneration>;
// Looks for a stored group at g+1 to g+4, the first found or unreadable one answering.
LaterGenerationLookup find_later_generation(core::db::Connection& db, std::string_view conversation_id,
                                            std::int64_t generation);

// Checks the flagged leaves again: certified ones drop out, the others keep their order
// with the new verdict.
std::vector<FlaggedLeaf> recheck_flagged_leaves(std::vector<FlaggedLeaf> flagged, const IdentityDirectory& directory);

// Records that the device left the tree at `left_at`, re-entering at `readded_at` (never
// before `left_at`) when re-added; merges with an interval that starts at the same epoch.
void record_left_tree(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                      std::uint64_t left_at, bool readded, std::uint64_t readded_at);

// The earliest epoch not below `left_at` of a logged commit that added `device_id`.
std::optional<std::uint64_t> readded_epoch(const std::vector<core::CommitWire>& commits, std::string_view device_id,
                                           std::uint64_t left_at);

// The follow-up of one pass; its answer is the pass's: true when the conversation moved
// to a newer generation.
boost::asio::awaitable<bool> follow_up_pending_commits(std::shared_ptr<core::AppState> state, ReplayOutcome outcome);

}  // namespace venlox::engine::mls
