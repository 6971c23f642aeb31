#pragma once
// What the features' own lists read of the message rows, each joined with the feature's own
// table where it needs one: a pin's snapshot of a live message, the saved messages, the
// receipts of a conversation, the fresh unread message of a news batch, the sealed bytes
// that name a channel's group, this user's own envelopes, a bot's replies.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/stores/message_store/message_records.hpp"

namespace venlox::engine::message_store {

// A message of the conversation that is not deleted and holds content.
struct LiveMessage {
  std::string content;
  std::string sender_id;
  std::string sent_at;
  std::optional<std::string> link_preview;
  std::optional<std::string> forward_origin;
};
core::CoreResult<std::optional<LiveMessage>> read_live_message(core::db::Connection& db, std::string_view id,
                                                               std::string_view conversation_id);
// The live row's link preview while it still holds this content.
core::CoreResult<std::optional<std::string>> live_link_preview(core::db::Connection& db, std::string_view id,
                                                               std::string_view conversation_id,
                                                               std::string_view content);
// The live row's forward origin.
core::CoreResult<std::optional<std::string>> live_forward_origin(core::db::Connection& db, std::string_view id,
                                                                 std::string_view conversation_id);

// Each saved message (the `bookmark` table) newest first, with what its row holds; the
// row's columns are none when no row of the id is held.
struct BookmarkedMessage {
  std::string message_id;
  std::string conversation_id;
  std::string saved_at;
  std::optional<std::string> content;
  std::optional<std::string> sender_id;
  std::optional<std::string> sent_at;
  std::optional<std::string> deleted_at;
};
core::CoreResult<std::vector<BookmarkedMessage>> bookmarked_messages(core::db::Connection& db);

// The receipts (`message_receipt`) of the conversation's messages, by message then time.
struct ReceiptRow {
  std::string message_id;
  std::string reader_id;
  std::string kind;
  std::string at;
};
core::CoreResult<std::vector<ReceiptRow>> conversation_receipt_rows(core::db::Connection& db,
                                                                    std::string_view conversation_id);

// The statement that finds, among `n` ids (placeholders ?3 to ?(n + 2)), the conversation's
// newest message from someone other than the user (?2) that is readable, not deleted, not
// imported and after its read cursor.
std::string fresh_unread_statement(std::size_t n);
core::CoreResult<std::optional<RowPosition>> newest_fresh_unread(core::db::Connection& db,
                                                                 std::string_view conversation_id,
                                                                 std::string_view user_id,
                                                                 std::span<const std::string> ids);

// The sealed bytes of the conversation's newest readable row that has them.
core::CoreResult<std::optional<std::vector<std::uint8_t>>> newest_sealed_bytes(core::db::Connection& db,
                                                                               std::string_view conversation_id);

// The ids of this user's own envelopes (`known_envelope` rows of kind 'own' and the user's
// readable messages of the last 400 days), newest first, at most `limit`.
core::CoreResult<std::vector<std::string>> own_envelope_ids(core::db::Connection& db, std::string_view user_id,
                                                            std::int64_t limit);

// The content of each live reply of the sender to a message in the conversation, oldest
// first, until `take` returns true for one.
core::CoreResult<void> find_reply_content(core::db::Connection& db, std::string_view conversation_id,
                                          std::string_view reply_to_id, std::string_view sender_id,
                                          const std::function<bool(const std::string&)>& take);

}  // namespace venlox::engine::message_store
