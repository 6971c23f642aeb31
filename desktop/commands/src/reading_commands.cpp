/*
 * Serves message pages, threads, last messages and receipts from the reading engine as JSON.
 * Channel and direct message pages share one coroutine, and the reads hand their result to one
 * helper that picks between the failure reply and the encoder. Cursors arrive as JSON and are
 * converted first: the page reads accept a missing one, reading after a message does not. Marking
 * messages read is the one command here that replies with null.
 */
#include "venlox/commands/reading_commands.hpp"

#include "venlox/commands/message_record_json.hpp"
#include "venlox/core/ds/message_cursor.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/reading/message_pages.hpp"
#include "venlox/engine/reading/receipts.hpp"
#include "venlox/engine/reading/threads.hpp"

namespace venlox::commands::reading {

namespace {

namespace asio = boost::asio;
namespace engine_reading = engine::reading;

// The cursor argument, checked while the arguments were decoded; none when null.
std::optional<core::MessageCursor> cursor_of(const ordered_json* value) {
  // A null pointer and a JSON null both mean that no cursor was given.
  if (!value || value->is_null()) return std::nullopt;
  // The cursor reader works on an api::JsonValue, so the value is written out as text and parsed
  // again. A value that fails here also gives nullopt, which callers cannot tell apart from an
  // absent cursor.
  auto doc = api::parse_json(value->dump());
  if (!doc) return std::nullopt;
  auto cursor = core::read_message_cursor(api::JsonValue(*doc, 0));
  if (!cursor) return std::nullopt;
  return *cursor;
}

// `encode` runs only on success, so it can take a plain value and need not know about errors. It
// may return anything that converts to Reply.
template <class T, class Encode>
Reply encoded(const core::CoreResult<T>& result, Encode encode) {
  if (!result) return failure(result.error());
  return encode(*result);
}

// `cursor` is a borrowed pointer, and this body runs only once it is awaited. The caller must
// therefore keep its arguments alive until then; both callers do, as they await the call inside
// their own frame.
asio::awaitable<Reply> conversation_page(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                         std::optional<std::int64_t> limit, const ordered_json* cursor) {
  auto read_call = engine_reading::read_conversation_page(state, std::move(conversation_id), limit, cursor_of(cursor));
  co_return encoded(co_await std::move(read_call), message_page_json);
}

}  // namespace

asio::awaitable<Reply> read_channel_messages(args::read_channel_messages context) {
  auto page_call =
      conversation_page(context.managed<core::AppState>(), context.channelId(), context.limit(), context.cursor());
  co_return co_await std::move(page_call);
}

// Differs from the channel read only in the argument that names the conversation; paging and
// encoding are the same.
asio::awaitable<Reply> read_dm_messages(args::read_dm_messages context) {
  auto page_call =
      conversation_page(context.managed<core::AppState>(), context.dmChannelId(), context.limit(), context.cursor());
  co_return co_await std::move(page_call);
}

asio::awaitable<Reply> read_messages_after(args::read_messages_after context) {
  auto cursor = cursor_of(&context.cursor());
  // A cursor is required here. A JSON null also ends up as nullopt and is refused, where the page
  // reads would go on without a cursor.
  if (!cursor) co_return failure(core::CoreError::message("read_messages_after: the cursor is not a message cursor"));
  auto read_call = engine_reading::read_messages_after(context.managed<core::AppState>(), context.conversationId(),
                                                       std::move(*cursor), context.limit());
  co_return encoded(co_await std::move(read_call), message_page_json);
}

asio::awaitable<Reply> read_messages_around(args::read_messages_around context) {
  auto read_call = engine_reading::read_messages_around(context.managed<core::AppState>(), context.conversationId(),
                                                        context.messageId(), context.limit());
  co_return encoded(co_await std::move(read_call), message_page_json);
}

asio::awaitable<Reply> list_thread_summaries(args::list_thread_summaries context) {
  auto read_call = engine_reading::list_thread_summaries(context.managed<core::AppState>(), context.conversationId());
  co_return encoded(co_await std::move(read_call), thread_summaries_json);
}

asio::awaitable<Reply> read_thread_messages(args::read_thread_messages context) {
  auto read_call = engine_reading::read_thread_messages(context.managed<core::AppState>(), context.threadId());
  co_return encoded(co_await std::move(read_call), message_records_json);
}

asio::awaitable<Reply> read_last_messages(args::read_last_messages context) {
  auto read_call = engine_reading::read_last_messages(context.managed<core::AppState>(), context.conversationIds());
  co_return encoded(co_await std::move(read_call), message_records_json);
}

asio::awaitable<Reply> get_conversation_receipts(args::get_conversation_receipts context) {
  auto read_call =
      engine_reading::get_conversation_receipts(context.managed<core::AppState>(), context.conversationId());
  co_return encoded(co_await std::move(read_call), receipts_json);
}

asio::awaitable<Reply> mark_messages_read(args::mark_messages_read context) {
  auto mark_call = engine_reading::mark_messages_read(context.managed<core::AppState>(), context.conversationId(),
                                                      context.userId(), context.messageIds());
  auto marked = co_await std::move(mark_call);
  // Only the error is passed on; on success the interface learns no more than that the call went
  // through.
  if (!marked) co_return failure(marked.error());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::reading
