/*
 * Serves pages of a conversation's messages: back from the newest or from a cursor, forward from a
 * cursor, or around one message. Each public coroutine first settles a page limit, then gives its
 * query to one shared helper. The helper runs the query under the database mutex, releases it and
 * passes the rows through finish_message_records. Cursors are worked out from the raw rows inside
 * the query, so finishing the rows does not affect them.
 */
#include "venlox/engine/reading/message_pages.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/engine/stores/message_store/message_records.hpp"

namespace venlox::engine::reading {

namespace asio = boost::asio;

namespace {

core::MessageCursor cursor_of(const core::db::MessageRecord& record) { return {record.sent_at, record.id}; }

message_store::RowPosition position_of(const core::MessageCursor& cursor) { return {cursor.sent_at, cursor.id}; }

// Offers a cursor only when the query filled the page, since a short page means that side is
// exhausted. With a limit of 50, 49 rows give no cursor, while 50 rows give one even if nothing
// follows, so the next page may come back empty. A limit of 0 would match 0 rows, hence the
// explicit test.
std::optional<core::MessageCursor> cursor_when_full(const std::vector<core::db::MessageRecord>& records,
                                                    std::int64_t limit, const core::db::MessageRecord* edge) {
  if (limit == 0 || static_cast<std::int64_t>(records.size()) != limit || !edge) return std::nullopt;
  return cursor_of(*edge);
}

// One step under the database slot, then the finishing step with the slot released.
template <class Query>
asio::awaitable<core::CoreResult<MessagePage>> read_then_finish(std::shared_ptr<core::AppState> state, Query query) {
  core::CoreResult<MessagePage> page;
  {
    // finish_message_records locks this same mutex itself, so the turn has to end with this block,
    // before that call.
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(not_signed_in());
    page = query(*state->db()->connection);
  }
  if (!page) co_return page;
  // Only the messages travel through the finishing step; next_cursor stays behind in the page. The
  // connection is checked again in there, because the mutex is free between the two steps.
  auto finish_call = finish_message_records(state, std::move(page->messages));
  auto finished = co_await std::move(finish_call);
  if (!finished) co_return std::unexpected(finished.error());
  page->messages = std::move(*finished);
  co_return page;
}

}  // namespace

// A missing or negative limit becomes the default, and a large one is cut to the maximum. Zero is
// kept: it asks for no rows and yields no cursor.
std::int64_t conversation_page_limit(std::optional<std::int64_t> asked) {
  if (!asked || *asked < 0) return kDefaultPageLimit;
  return std::min(*asked, kMaxPageLimit);
}

// Differs from conversation_page_limit in that a given value is never replaced by the default: 0
// and -5 both become 1. Only a missing limit takes the fallback, which is not clamped.
std::int64_t bounded_page_limit(std::optional<std::int64_t> asked, std::int64_t fallback) {
  if (!asked) return fallback;
  return std::clamp<std::int64_t>(*asked, 1, kMaxPageLimit);
}

// With a cursor the page continues strictly on its before side; without one it starts at the
// newest row and no position is passed.
core::CoreResult<MessagePage> conversation_page_rows(core::db::Connection& db, const std::string& conversation_id,
                                                     std::int64_t limit,
                                                     const std::optional<core::MessageCursor>& cursor) {
  auto rows = cursor ? message_store::conversation_records(db, conversation_id, message_store::PageSide::before,
                                                            position_of(*cursor), limit)
                     : message_store::conversation_records(db, conversation_id, message_store::PageSide::newest,
                                                            std::nullopt, limit);
  if (!rows) return std::unexpected(rows.error());
  MessagePage page;
  // The last row is the far edge of the page, from which the next call goes on. It has to be read
  // before the rows are moved out below.
  page.next_cursor = cursor_when_full(*rows, limit, rows->empty() ? nullptr : &rows->back());
  page.messages = std::move(*rows);
  return page;
}

// Pages towards newer messages but returns them newest first, like the other reads. For a cursor
// at message 10 and a limit of 3, the query gives 11, 12, 13; the cursor becomes 13 and the page
// reads 13, 12, 11.
core::CoreResult<MessagePage> rows_after(core::db::Connection& db, const std::string& conversation_id,
                                         const core::MessageCursor& cursor, std::int64_t limit) {
  auto rows = message_store::conversation_records(db, conversation_id, message_store::PageSide::after,
                                                 position_of(cursor), limit);
  if (!rows) return std::unexpected(rows.error());
  MessagePage page;
  // Taken before the reversal, while the last row is still the newest. Afterwards the last row
  // would be the one next to the old cursor, and paging would hardly advance.
  page.next_cursor = cursor_when_full(*rows, limit, rows->empty() ? nullptr : &rows->back());
  std::reverse(rows->begin(), rows->end());
  page.messages = std::move(*rows);
  return page;
}

// The limit applies to each side, so a page can hold twice that many rows. The target counts
// towards the older side. With a limit of 2 around message 5, older is 5, 4 and newer is 6, 7,
// which gives 7, 6, 5, 4 and a cursor at 4.
core::CoreResult<MessagePage> rows_around(core::db::Connection& db, const std::string& conversation_id,
                                          const std::string& message_id, std::int64_t limit) {
  auto target = message_store::position_in_conversation(db, message_id, conversation_id);
  if (!target) return std::unexpected(target.error());
  // A message that is not in this conversation gives an empty page without a cursor, not an error.
  if (!*target) return MessagePage{};
  auto older =
      message_store::conversation_records(db, conversation_id, message_store::PageSide::at_or_before, *target, limit);
  if (!older) return std::unexpected(older.error());
  auto newer = message_store::conversation_records(db, conversation_id, message_store::PageSide::after, *target, limit);
  if (!newer) return std::unexpected(newer.error());
  MessagePage page;
  // The newer rows arrive oldest first, so they are walked backwards to join the older rows in one
  // newest-first run.
  page.messages.assign(std::make_move_iterator(newer->rbegin()), std::make_move_iterator(newer->rend()));
  page.messages.insert(page.messages.end(), std::make_move_iterator(older->begin()),
                       std::make_move_iterator(older->end()));
  // Set whenever there is a row, whether or not either side was full. It names the oldest row,
  // which suits the before side of conversation_page_rows.
  if (!page.messages.empty()) page.next_cursor = cursor_of(page.messages.back());
  return page;
}

asio::awaitable<core::CoreResult<MessagePage>> read_conversation_page(std::shared_ptr<core::AppState> state,
                                                                      std::string conversation_id,
                                                                      std::optional<std::int64_t> limit,
                                                                      std::optional<core::MessageCursor> cursor) {
  const std::int64_t bound = conversation_page_limit(limit);
  // The query captures this coroutine's parameters and locals by reference. They live in its
  // frame, which stays alive until the await below is over.
  auto read_call = read_then_finish(state, [&](core::db::Connection& db) {
    return conversation_page_rows(db, conversation_id, bound, cursor);
  });
  // The result is not examined before the gate is opened, so a failed read opens it as well.
  auto page = co_await std::move(read_call);
  // The first screen after an unlock has been read: the upkeep held back for it may begin.
  core::db::open_upkeep_gate(state->db()->upkeep_gate);
  co_return page;
}

asio::awaitable<core::CoreResult<MessagePage>> read_messages_after(std::shared_ptr<core::AppState> state,
                                                                   std::string conversation_id,
                                                                   core::MessageCursor cursor,
                                                                   std::optional<std::int64_t> limit) {
  const std::int64_t bound = bounded_page_limit(limit, kDefaultPageLimit);
  auto read_call =
      read_then_finish(state, [&](core::db::Connection& db) { return rows_after(db, conversation_id, cursor, bound); });
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<MessagePage>> read_messages_around(std::shared_ptr<core::AppState> state,
                                                                    std::string conversation_id,
                                                                    std::string message_id,
                                                                    std::optional<std::int64_t> limit) {
  // Uses its own default, as the bound is spent once on each side of the target.
  const std::int64_t bound = bounded_page_limit(limit, kDefaultAroundLimit);
  auto read_call = read_then_finish(
      state, [&](core::db::Connection& db) { return rows_around(db, conversation_id, message_id, bound); });
  co_return co_await std::move(read_call);
}

}  // namespace venlox::engine::reading
