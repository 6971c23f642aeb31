#pragma once
// The message rows as they leave this device and come back on another: the export's
// archive and the history copy between two devices of one account. Both read the same
// columns of a row into one record.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// A message's stored columns as a copy of it carries them.
struct CopiedMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::optional<std::string> content;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> thread_id;
  std::string sent_at;
  std::string received_at;
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  friend bool operator==(const CopiedMessage&, const CopiedMessage&) = default;
};

// Every row of the conversation by (sent_at, id), handed to `take` one by one; the first
// error (of a read or of `take`) ends the walk.
core::CoreResult<void> for_each_conversation_row(core::db::Connection& db, std::string_view conversation_id,
                                                 const std::function<core::CoreResult<void>(CopiedMessage&&)>& take);

// Each conversation that holds messages (only the one given, when one is), with what the
// conversation cache and the direct-message table know of it, ordered by group name, name
// and id.
struct ConversationOfMessages {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  std::optional<std::string> peer_user_id;
};
core::CoreResult<std::vector<ConversationOfMessages>> conversations_with_messages(
    core::db::Connection& db, std::optional<std::string_view> conversation_id);

// The receipts of the messages (of the one conversation given, or of all), by time then kind.
struct ScopedReceipt {
  std::string message_id;
  std::string reader_id;
  std::string kind;
  std::string at;
};
core::CoreResult<std::vector<ScopedReceipt>> receipts_in_scope(core::db::Connection& db,
                                                               std::optional<std::string_view> conversation_id);

// What a history copy takes: readable, delivered rows of the conversations in
// `conversations_json` (a JSON list of ids), received within `retention_days` (all when 0 or
// less).
struct CopyScope {
  std::string_view conversations_json;
  std::int64_t retention_days = 0;
};
// The next `limit` rows past `after` (conversation_id, sent_at, id) in that order.
core::CoreResult<std::vector<CopiedMessage>> copy_rows_after(core::db::Connection& db, const CopyScope& scope,
                                                             const std::array<std::string, 3>& after,
                                                             std::int64_t limit);
core::CoreResult<std::int64_t> count_copy_rows(core::db::Connection& db, const CopyScope& scope);

// A copied row stored on the receiving device: a new row, or this conversation's placeholder
// of the id becoming the message (a delete on either side wins). Any other row of the id
// stays as it is. The number of rows written.
core::CoreResult<std::int64_t> store_copied_row(core::db::Connection& db, const CopiedMessage& row);
// A live, delivered, readable row of the conversation is blanked as the source deleted it.
core::CoreResult<std::int64_t> blank_copied_delete(core::db::Connection& db, std::string_view id,
                                                   std::string_view conversation_id, std::string_view deleted_at);

}  // namespace venlox::engine::message_store
