#pragma once
// Read positions reaching the user's other devices: the delivery service keeps one sealed
// blob of all the account's cursors. A pass fetches it, merges it into the local table with
// the forward-only rule (so devices converge whatever the order), and saves a new blob
// when this device knows a position the blob lacks. A blob that will not open is replaced
// by this device's cursors. A cursor moved here is pushed 5 s later, with whatever else
// moved meanwhile, in one pass.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"

namespace venlox::engine::read_state {

inline constexpr std::string_view kReadCursorSyncLabel = "venlox-read-cursor-sync-v1";
inline constexpr std::chrono::milliseconds kReadCursorPushDelay{5'000};

// Compact JSON: an array of {"conversation_id", "last_read_at", "last_read_message_id"}.
std::string write_read_cursor_blob(const std::vector<ReadCursor>& cursors);
// Objects (keys in any order, others skipped, each of the three once) or arrays of the
// three texts; "parse read cursors: <reason>" otherwise.
core::CoreResult<std::vector<ReadCursor>> parse_read_cursor_blob(std::string_view text);

// Whether the local set holds a conversation the remote one lacks, or a position after the
// remote one (a conversation listed twice remotely is compared with its later entry).
bool read_cursors_need_save(const std::vector<ReadCursor>& local, const std::vector<ReadCursor>& remote);

// One pass; the conversations whose local cursor the blob moved forward, in blob order.
core::asio::awaitable<core::CoreResult<std::vector<std::string>>> sync_read_cursors(
    std::shared_ptr<core::AppState> state, std::string user_id);

// Starts the push unless one is waiting already; it waits kReadCursorPushDelay on the
// outbox clock, then runs a pass ("[read-cursor] push failed (will retry on the next
// advance): <error>" on failure).
void schedule_read_cursor_push(std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::read_state
