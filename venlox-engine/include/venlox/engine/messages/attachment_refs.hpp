#pragma once
// The references a sent message holds on stored objects. The delivery service keeps, per
// stored object, which messages refer to it: a sent message registers its attachments
// (with its delete token), an edit releases what it dropped, a delete hands them back for
// collection, and an object nobody refers to any more is collected. Messages sent before
// registrations existed are registered once by a background backfill after unlock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::messages {

// One "_att" entry's content hash and object-store key, both non-empty.
struct AttachmentRef {
  std::string hash;
  std::string key;
  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

// The references of a content, in order; plain text, text that does not read as a JSON
// object, or an object without an "_att" array has none. Entries whose "hash" or "key" is
// missing, not a text or empty are skipped.
std::vector<AttachmentRef> attachment_refs_from_content(std::string_view content);

// Registers each reference for the message, one after another, with the message's delete
// token when one can be worked out. A refusal is logged "[send_message] failed to register
// attachment ref for <hash> (msg <id>): <error>" and counted; the count is the result.
core::asio::awaitable<std::uint64_t> register_attachment_refs(std::shared_ptr<core::AppState> state,
                                                              std::string message_id, std::vector<AttachmentRef> refs);

// Tells the delivery service the message no longer refers to the object. Nobody signed
// in: nothing is sent, nothing logged. A failure is logged "[edit_message] failed to
// release <label> <hash> (msg <id>): <error>" and dropped.
core::asio::awaitable<void> release_attachment(std::shared_ptr<core::AppState> state, std::string label,
                                               std::string content_hash, std::string message_id);

// Hands a deleted message's object back for collection; a failure is logged "[delete_message]
// failed to ask the DS to collect attachment <hash> (msg <id>): <error>" and dropped.
core::asio::awaitable<void> collect_attachment(std::shared_ptr<core::AppState> state, std::string message_id,
                                               std::string content_hash);

// Candidate messages are read this many at a time, in rowid order.
inline constexpr int kBackfillBatchRows = 500;
// Passes tried before the backfill gives up for good.
inline constexpr std::uint32_t kBackfillPasses = 3;
inline constexpr std::string_view kBackfillMarkerKey = "attachment_ref_backfill";

// One pass of the backfill (marker "done" after a pass without refusals, otherwise the
// count of passes started); reports only through "[attachments]" log lines.
core::asio::awaitable<void> backfill_attachment_refs(std::shared_ptr<core::AppState> state, std::string user_id);

// Starts the backfill in the background unless one is already running for this session.
void spawn_attachment_ref_backfill(std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::messages
