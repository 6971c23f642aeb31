#pragma once
// The acknowledgements this device owes the delivery service of how far it durably
// ingested each conversation (kept in kv until the service confirms them), the catch-up
// request that carries them, and the part of a catch-up answer a sender keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::messages {

// At most this many owed cursors ride on one catch-up request, the first by key.
inline constexpr std::int64_t kOwedCursorsPerRequest = 64;

// "cursor_owed", 0x1F, the device id, 0x1F: every owed cursor's key starts so; the
// conversation id follows.
std::string owed_cursor_prefix(std::string_view device_id);
std::string owed_cursor_key(std::string_view device_id, std::string_view conversation_id);

// Stores a conversation's cursor ({"seq","at"}) unless a cursor with a seq at least as
// great is already owed.
core::CoreResult<void> upsert_owed_cursor(core::db::Connection& db, std::string_view device_id,
                                          std::string_view conversation_id, std::int64_t seq, std::string_view at);

// The owed cursors of `device_id` as advance entries, the first 64 by key. A row that does
// not read (a value without an integer "seq" or a text "at") is logged and skipped, so it
// cannot hold back the others; a failing query is logged and gives none.
std::vector<core::CursorAdvance> read_owed_cursors(core::db::Connection& db, std::string_view device_id);
// The same for the signed-in device: none without a device id or an open database.
core::asio::awaitable<std::vector<core::CursorAdvance>> read_owed_cursors(std::shared_ptr<core::AppState> state);

// After an answer with a non-zero `advanced`: deletes each cursor that was sent, only while
// its stored seq is still at most the one sent (a cursor that grew meanwhile stays owed).
// The first failure is logged and stops; the rest go again with the next request.
void clear_acknowledged_cursors(core::db::Connection& db, std::string_view device_id,
                                std::optional<std::uint32_t> advanced, const std::vector<core::CursorAdvance>& sent);
core::asio::awaitable<void> clear_acknowledged_cursors(std::shared_ptr<core::AppState> state,
                                                       std::optional<std::uint32_t> advanced,
                                                       std::vector<core::CursorAdvance> sent);

// A request for the conversation with the signing user and this device filled in, every
// flag false, no suite and nothing to advance; the signing user's error otherwise.
core::asio::awaitable<core::CoreResult<core::CatchUpRequest>> catch_up_request_context(
    std::shared_ptr<core::AppState> state, std::string conversation_id);

// What a sender keeps of a catch-up answer: an owned copy, direct-message members included.
struct CatchUpSummary {
  std::optional<std::uint64_t> membership_version;
  std::optional<core::DmChannelWire> dm;
  bool authorized = false;
  std::string kind;  // "dm", "channel" or "group"
  std::optional<bool> blocked;
  friend bool operator==(const CatchUpSummary&, const CatchUpSummary&) = default;
};
CatchUpSummary pre_seal_catch_up_step(const core::CatchUpResponse& answer);

}  // namespace venlox::engine::messages
