#pragma once
// The conversation log in pages, newest first: the newest page and older ones by cursor,
// newer ones after a cursor, and a window around one message. Only the local database is
// read; the finishing step may ask the directory for sender names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/message_cursor.hpp"
#include "venlox/engine/reading/message_records.hpp"

namespace venlox::engine::reading {

// What the interface asks for when it names no limit, and the most one page reads.
inline constexpr std::int64_t kDefaultPageLimit = 50;
inline constexpr std::int64_t kDefaultAroundLimit = 25;
inline constexpr std::int64_t kMaxPageLimit = 200;

// The limit of a conversation page: 50 when absent or negative, at most 200; 0 stays 0.
std::int64_t conversation_page_limit(std::optional<std::int64_t> asked);
// The limit of the after and around reads: the default when absent, else within 1..200.
std::int64_t bounded_page_limit(std::optional<std::int64_t> asked, std::int64_t fallback);

// Rows older than the cursor (the newest when none), newest first, with the cursor of the
// next older page when the page came back full.
core::CoreResult<MessagePage> conversation_page_rows(core::db::Connection& db, const std::string& conversation_id,
                                                     std::int64_t limit,
                                                     const std::optional<core::MessageCursor>& cursor);
// The oldest rows strictly after the cursor, returned newest first; the cursor continues forward.
core::CoreResult<MessagePage> rows_after(core::db::Connection& db, const std::string& conversation_id,
                                         const core::MessageCursor& cursor, std::int64_t limit);
// Up to `limit` newer rows, the target and up to limit - 1 older ones, newest first; an
// empty page when the message is not one of the conversation's.
core::CoreResult<MessagePage> rows_around(core::db::Connection& db, const std::string& conversation_id,
                                          const std::string& message_id, std::int64_t limit);

// The four page reads as the commands run them (database step, then finishing).
boost::asio::awaitable<core::CoreResult<MessagePage>> read_conversation_page(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::optional<std::int64_t> limit,
    std::optional<core::MessageCursor> cursor);
boost::asio::awaitable<core::CoreResult<MessagePage>> read_messages_after(std::shared_ptr<core::AppState> state,
                                                                          std::string conversation_id,
                                                                          core::MessageCursor cursor,
                                                                          std::optional<std::int64_t> limit);
boost::asio::awaitable<core::CoreResult<MessagePage>> read_messages_around(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string message_id,
                                                                           std::optional<std::int64_t> limit);

}  // namespace venlox::engine::reading
