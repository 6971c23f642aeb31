#pragma once
// The ingest pass's smaller steps: reading an envelope of the catch-up answer, where an
// MLS message was sealed, the conversation-to-group map, the owed cursors it writes and
// sends, and the posts deferred to the end of a pass (watermark acknowledgements and the
// delivered receipts of a direct conversation).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/catch_up_pass.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/stores/ingest_store.hpp"

namespace venlox::engine::ingest_support {

struct ReadEnvelope {
  messages::IncomingEnvelope envelope;  // an absent seq counts as 0
  std::optional<std::uint64_t> arrival;
};
// Missing or mistyped members read as empty texts and none; such an envelope then never
// opens and is accounted for like any other that does not.
ReadEnvelope read_envelope_wire(const nlohmann::json& wire);
std::string envelope_conversation(const nlohmann::json& wire);

// (generation from the group id's "#g" suffix, epoch) of a serialised MLS protocol
// message; none for anything else.
std::optional<stores::MlsPosition> message_position(crypto::ByteView message);

// An authorized answer records the conversation's group id; any other forgets it.
void record_conversation_group(core::AppState& state, const std::string& conversation_id,
                               const core::CatchUpResponse& answer);

// "cursor_owed", 0x1F, the device id, 0x1F, the conversation id.
std::string owed_cursor_key(std::string_view device_id, std::string_view conversation_id);

struct OwedCursor {
  std::string conversation_id;
  std::int64_t seq = 0;
  std::string at;
};
// Each cursor replaces a stored one only with a greater seq. The first failure is logged
// and ends the writing.
void owe_cursors(core::db::Connection& db, std::string_view device_id, std::string_view pass_conversation,
                 const std::vector<OwedCursor>& cursors);

// The owed cursors of this device, the first 64 by key, as advance entries; none without a
// device id or an open database. Unreadable rows are logged and carried next time.
boost::asio::awaitable<std::vector<core::CursorAdvance>> owed_cursor_advances(std::shared_ptr<core::AppState> state);
// After an answer that acknowledged `advanced` entries: each sent cursor is deleted while
// its stored seq is still at most the one sent.
boost::asio::awaitable<void> clear_acknowledged(std::shared_ptr<core::AppState> state,
                                                std::optional<std::uint32_t> advanced,
                                                std::vector<core::CursorAdvance> sent);

struct ReceiptItem {
  std::string conversation_id;
  std::vector<std::string> message_ids;
};
struct DeferredPosts {
  std::string user_id;
  std::vector<ReceiptItem> receipts;
  bool no_advanced = false;
};

// Posts one watermark acknowledgement; the entry when the delivery service accepted it or
// refused the cursor itself (400, logged: it is no longer owed), none (logged
// "[watermark] DS advance failed for {} (still owed): {}") otherwise.
boost::asio::awaitable<std::optional<core::CursorAdvance>> advance_watermark(std::shared_ptr<core::AppState> state,
                                                                             std::string user_id,
                                                                             core::CursorAdvance entry);
// Both halves side by side: when `no_advanced`, every owed cursor is posted at once and the
// accepted ones cleared; the receipts of each item are flushed one conversation after the
// other. Never fails (everything is logged).
boost::asio::awaitable<void> run_deferred_posts(std::shared_ptr<core::AppState> state, DeferredPosts posts);

// How long posts deferred to their own task may run before they are left behind.
inline constexpr std::chrono::seconds kDeferredPostsLimit{15};
// Inside a catch-up pass that collects tasks, the posts go to a task of their own (its
// handle to the collector), bounded by kDeferredPostsLimit, and this returns at once;
// anywhere else they run before this returns.
boost::asio::awaitable<void> start_deferred_posts(std::shared_ptr<core::AppState> state, DeferredPosts posts,
                                                  CatchUpMarker marker);

}  // namespace venlox::engine::ingest_support
