#pragma once
// The application messages sealed at the epochs a merge is about to close, as read from the
// delivery service: every merge opens and stores them first, so a commit never leaves a
// message behind unreadable. The engine's before-merge step makes them (before_merge.hpp);
// the MLS code only asks them to open what the group's position now reaches, how many rows
// that stored and, after a merge that read them itself, to settle what those rows owe. It
// gets them through the group-change services (group_changes.hpp).
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

class MergeEnvelopes {
 public:
  MergeEnvelopes() = default;
  MergeEnvelopes(const MergeEnvelopes&) = default;
  MergeEnvelopes(MergeEnvelopes&&) = default;
  MergeEnvelopes& operator=(const MergeEnvelopes&) = default;
  MergeEnvelopes& operator=(MergeEnvelopes&&) = default;
  virtual ~MergeEnvelopes() = default;

  // Opens every envelope sealed at or below the group's position; true when none of them is
  // left unsettled (each stored, dropped, or failed for a reason storing cannot change), so
  // the merge may go ahead.
  virtual bool open_before_merge(core::db::Connection& db) = 0;
  // (conversation, new rows of other members stored) for each conversation read.
  virtual std::vector<std::pair<std::string, std::size_t>> stored_counts() const = 0;
  // What a merge outside an ingest pass owes for the messages it opened from its own read
  // (an ingest pass reports its own): their receipts and their news.
  virtual void after_merge_outside_pass(std::shared_ptr<core::AppState> state) const = 0;
};

}  // namespace venlox::engine::mls
