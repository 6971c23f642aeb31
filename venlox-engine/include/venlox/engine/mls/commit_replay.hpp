#pragma once
// Following a conversation's commit log: the delivery service keeps, per generation, every
// commit that advanced the group in epoch order; one replay pass brings this device's local
// group to the head of that log one epoch at a time, checks each leaf a commit added
// against the account said to own it, and hands what it found to the follow-up (eviction
// of unproven leaves, dangling pending commits, newer generations, GroupInfo and key
// upkeep, recovery of a group it could not follow).
//
// The ingest pass of a conversation runs the replay under the conversation's group lock
// and repeats it while it answers true (at most four runs); the pass takes the database
// slot for each local step and never holds it across a delivery-service request. Before a
// commit is merged, the messages sealed up to the epoch it closes are opened and stored
// (merge_envelopes.hpp); when they cannot be, the replay holds at that epoch.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/mls/catch_up_marker.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/merge_envelopes.hpp"

namespace venlox::engine::mls {

// The generation and epoch up to which the caller already fetched the conversation's
// envelopes; a commit at or past it waits for the next pass.
struct ReplayBound {
  std::int64_t generation = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const ReplayBound&, const ReplayBound&) = default;
};
// "ReplayBound { generation: 1, epoch: 4 }", as the hold line shows it.
std::string replay_bound_text(const ReplayBound& bound);

// Why one replay step failed; every failure but EpochDesync leaves the group wiped.
enum class ReplayFailure : std::uint8_t {
  GroupMissing,
  MalformedCommit,
  NotAProtocolMessage,
  NotACommit,
  WrongGroup,
  EpochDesync,
  MergeFailed,
  Evicted,
  ForkedTree,
  OwnCommitMergeFailed,
  Unclassified,
};
// The variant's name, "MalformedCommit".
std::string_view replay_failure_name(ReplayFailure failure);

// A leaf an applied commit added that did not certify against its account.
struct FlaggedLeaf {
  std::string user_id;
  std::string device_id;
  crypto::Bytes signature_key;
  std::uint16_t signature_scheme = 0;
  std::int64_t seq = 0;
  std::int64_t epoch = 0;
  std::string reason;
  bool unverifiable = false;  // false: refuted
  friend bool operator==(const FlaggedLeaf&, const FlaggedLeaf&) = default;
};

// What one call of the pass is given.
struct ReplayRequest {
  std::string conversation_id;
  std::string user_id;
  std::optional<ReplayBound> bound;
  // The GroupInfo head the caller last saw published for the conversation.
  std::optional<core::GroupPosition> published_head;
  // The envelopes of the ingest pass that runs this replay; each commit is merged only
  // once the envelopes sealed up to its epoch are stored. Without them the replay reads
  // the conversation's envelopes itself before its first merge.
  std::shared_ptr<MergeEnvelopes> envelopes;
  // Set when the pass runs inside the MLS catch-up pass (which it then never waits for).
  CatchUpMarker catch_up_marker;
};

namespace replay {

// One replay pass with its follow-up. True when the conversation moved to a newer
// generation (the caller runs the pass again for the new lineage), false otherwise.
// Errors: not_signed_in without an open database, and the first conversation-state read
// of a pass that holds a local group. Everything else is logged.
boost::asio::awaitable<core::CoreResult<bool>> process_pending_commits(std::shared_ptr<core::AppState> state,
                                                                       ReplayRequest request);

}  // namespace replay

}  // namespace venlox::engine::mls
