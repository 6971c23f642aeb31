#pragma once
// Rows of the account database that several features read the same way: a message row
// as the interface's MessageRecord (with its stored link preview), and a history-transfer
// row as the transfer engine's record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

// The columns message_from_row expects, in this order.
inline constexpr std::string_view kMessageColumns =
    "id, conversation_id, sender_id, ciphertext, content, reply_to_id, sent_at, edited_at, deleted_at, thread_id, "
    "undecryptable, send_state, link_preview, forward_origin, sent_at_source";

// `sent_at_source` of a row whose time only the delivery service vouches for (a message
// from a sender that did not seal its envelope's fields); NULL when the sender sealed it
// or this device sent it.
inline constexpr std::string_view kSentAtFromService = "service";

// The preview of a message as the reader keeps it; none when the text does not parse or
// is not accepted against the message text.
std::optional<LinkPreview> link_preview_for_message(std::string_view stored, std::string_view message_text);

struct MessageRecord {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::optional<std::string> sender_username;      // filled by the listing queries
  std::optional<std::string> sender_display_name;  // likewise
  std::string ciphertext;                          // "mls:" + lower-case hex
  std::optional<std::string> content;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> thread_id;
  std::string sent_at;
  bool sent_at_from_service = false;  // the time is the delivery service's word only
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  bool undecryptable = false;
  std::optional<std::string> send_state;
  std::optional<std::string> edit_state;  // filled by the edit outbox
  std::optional<LinkPreview> link_preview;
  // The forward origin's JSON text, kept only when it is one JSON object of at most
  // 2,048 bytes; the origin's own field rules are checked where it is decoded for display.
  std::optional<std::string> origin_json;
};

// Reads the current row of a statement selecting kMessageColumns.
CoreResult<MessageRecord> message_from_row(const Statement& row);

// The history-transfer engine's transfer record, one field per column.
struct LocalTransferRow {
  std::string transfer_id, role, peer_device_id;
  std::optional<std::string> peer_device_name;
  std::string via, state;
  std::optional<std::vector<std::uint8_t>> kem_sk, transfer_key;
  std::vector<std::uint8_t> req;
  std::optional<std::vector<std::uint8_t>> acc;
  std::optional<std::string> plan, cursor;
  std::int64_t next_index = 0;
  std::vector<std::uint8_t> prev_hash;
  std::optional<std::int64_t> final_index;
  std::int64_t chunks_done = 0, rows_done = 0, rows_skipped = 0, deferred_count = 0;
  std::optional<std::string> error;
  std::string updated_at;
  std::optional<std::int64_t> estimated_total;
  std::int64_t local_deferred = 0;
};

inline constexpr std::string_view kLocalTransferColumns =
    "transfer_id, role, peer_device_id, peer_device_name, via, state, kem_sk, transfer_key, req, acc, plan, cursor, "
    "next_index, prev_hash, final_index, chunks_done, rows_done, rows_skipped, deferred_count, error, updated_at, "
    "estimated_total, local_deferred";

CoreResult<LocalTransferRow> local_transfer_from_row(const Statement& row);

}  // namespace venlox::core::db
