#pragma once
// Small reads of one message row that features all over the engine ask: whether it is held,
// in which conversation, by whom, and in what state. Each is one statement; a failed read is
// the database's error.
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// Whether a row of this id is held, in any conversation.
core::CoreResult<bool> message_exists(core::db::Connection& db, std::string_view id);
// Whether a row of this id is held in this conversation.
core::CoreResult<bool> message_in_conversation(core::db::Connection& db, std::string_view id,
                                               std::string_view conversation_id);
// The conversation of the row, none when no row has this id.
core::CoreResult<std::optional<std::string>> conversation_of_message(core::db::Connection& db, std::string_view id);
// The conversation of a thread's earliest reply, none when the thread has none.
core::CoreResult<std::optional<std::string>> conversation_of_thread_replies(core::db::Connection& db,
                                                                            std::string_view thread_id);
// The sender of the row in this conversation, none when the conversation holds no such row.
core::CoreResult<std::optional<std::string>> sender_in_conversation(core::db::Connection& db, std::string_view id,
                                                                    std::string_view conversation_id);
// Whether the row in this conversation is a placeholder of a message that did not open:
// none when the conversation holds no such row.
core::CoreResult<std::optional<bool>> is_placeholder_in_conversation(core::db::Connection& db, std::string_view id,
                                                                     std::string_view conversation_id);
// Whether a row of this id was opened (it is held and is no placeholder).
core::CoreResult<bool> message_opened(core::db::Connection& db, std::string_view id);
// Whether the row of this id is deleted (a missing row is not).
core::CoreResult<bool> message_deleted(core::db::Connection& db, std::string_view id);

}  // namespace venlox::engine::message_store
