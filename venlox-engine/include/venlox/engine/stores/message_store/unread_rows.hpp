#pragma once
// What the unread counts read of the message table: the count of each conversation's
// messages from others after its read cursor (readable, not deleted, not imported), the
// newest such message, and the conversations that hold messages. The read state keeps the
// counters and runs the counting statements (their errors carry its own context).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/stores/message_store/message_records.hpp"

namespace venlox::engine::message_store {

// Which conversations a counting statement walks, in id order, each found by one probe of
// the (conversation_id, ...) index; each count reads only the index entries after the cursor.
enum class UnreadSpan {
  every_conversation,  // ?1 the user
  after,               // ?1 the user, the conversations after ?2
  between,             // ?1 the user, the conversations after ?2 up to and including ?3
};
// Its rows are (conversation id, count), only counts above 0.
const std::string& unread_counts_statement(UnreadSpan span);

// The counters (`unread_counter`) of the conversations after `after` up to and including
// `through`, written from the messages.
core::CoreResult<void> fill_unread_counters(core::db::Connection& db, std::string_view user_id,
                                            std::string_view after, std::string_view through);

// The next `limit` conversation ids after `after` that hold messages, in id order.
core::CoreResult<std::vector<std::string>> conversations_after(core::db::Connection& db, std::string_view after,
                                                               std::int64_t limit);

// The conversation's newest undeleted message from someone other than the user dated at
// most `latest_sent_at`.
core::CoreResult<std::optional<RowPosition>> newest_from_others(core::db::Connection& db,
                                                                std::string_view conversation_id,
                                                                std::string_view user_id,
                                                                std::string_view latest_sent_at);

}  // namespace venlox::engine::message_store
