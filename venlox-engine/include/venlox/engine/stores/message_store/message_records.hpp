#pragma once
// The message rows as the interface reads them (the core's MessageRecord, read by column name
// through the one mapper below): a conversation's pages, a thread, a conversation's last
// message and single rows by id. A row that cannot be mapped is left out and a failure while
// stepping ends a list with what was read; only a failure to prepare or bind is an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/message_row.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"

namespace venlox::engine::message_store {

// The columns a record is read from, in its statements' select lists.
const MessageColumns& message_record_columns();
// The current row of a statement that selected message_record_columns(). A deleted or
// unreadable row carries no content, link preview or origin; the preview is kept only when
// it is accepted against the text, the origin only when it is one JSON object of at most
// 2,048 bytes (its own field rules are checked where it is decoded for display).
core::CoreResult<core::db::MessageRecord> message_record_from(const core::db::Statement& row);

// A row's place in its conversation's (sent_at, id) order.
struct RowPosition {
  std::string sent_at;
  std::string id;
};

// Which side of a position a page reads, and whether the position's own row is in it.
enum class PageSide {
  newest,           // from the conversation's newest row, newest first
  before,           // older than the position, newest first
  at_or_before,     // the position's row and older, newest first
  after,            // newer than the position, oldest first
};
core::CoreResult<std::vector<core::db::MessageRecord>> conversation_records(core::db::Connection& db,
                                                                            std::string_view conversation_id,
                                                                            PageSide side,
                                                                            const std::optional<RowPosition>& from,
                                                                            std::int64_t limit);
// The row's position when this conversation holds it.
core::CoreResult<std::optional<RowPosition>> position_in_conversation(core::db::Connection& db, std::string_view id,
                                                                      std::string_view conversation_id);

// A thread's replies in this conversation, oldest first.
core::CoreResult<std::vector<core::db::MessageRecord>> thread_records(core::db::Connection& db,
                                                                      std::string_view thread_id,
                                                                      std::string_view conversation_id);
// Each conversation's newest row, for those that hold one, in the order asked.
core::CoreResult<std::vector<core::db::MessageRecord>> last_records(core::db::Connection& db,
                                                                    const std::vector<std::string>& conversation_ids);
// The rows of these ids that are held, in the order asked.
core::CoreResult<std::vector<core::db::MessageRecord>> records_by_id(core::db::Connection& db,
                                                                     const std::vector<std::string>& ids);

// Each thread of the conversation with its undeleted replies' count and latest time; a row
// that does not read is left out.
struct ThreadReplies {
  std::string thread_id;
  std::int64_t reply_count = 0;
  std::optional<std::string> last_reply_at;
};
core::CoreResult<std::vector<ThreadReplies>> thread_replies(core::db::Connection& db, std::string_view conversation_id);

}  // namespace venlox::engine::message_store
