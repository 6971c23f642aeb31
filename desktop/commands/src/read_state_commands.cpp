/*
 * Connects the interface to the engine's read cursors. Marking a conversation read and refreshing
 * the cursors both reply with the bare value the engine returned, while the unread counts are
 * rebuilt as an array of objects. Each command returns a failure reply if its engine call failed.
 */
#include "venlox/commands/read_state_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/read_state/read_cursor_sync.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"

namespace venlox::commands::read_state {

namespace asio = boost::asio;

asio::awaitable<Reply> mark_conversation_read(args::mark_conversation_read context) {
  auto mark_call = engine::read_state::mark_conversation_read(
      context.managed<core::AppState>(), std::string(context.conversationId()), std::string(context.userId()));
  auto moved = co_await std::move(mark_call);
  if (!moved) co_return failure(moved.error());
  co_return ordered_json(*moved);
}

asio::awaitable<Reply> get_unread_counts(args::get_unread_counts context) {
  auto count_call = engine::read_state::get_unread_counts(context.managed<core::AppState>(), std::string(context.userId()));
  auto counts = co_await std::move(count_call);
  if (!counts) co_return failure(counts.error());
  // Made an array explicitly because a default ordered_json is null: with no counts the reply is
  // `[]`. One conversation with 3 unread gives one object holding `conversation_id` and a `count`
  // of 3.
  ordered_json out = ordered_json::array();
  for (const auto& count : *counts) {
    ordered_json item;
    item["conversation_id"] = count.conversation_id;
    item["count"] = count.count;
    out.push_back(std::move(item));
  }
  co_return out;
}

asio::awaitable<Reply> refresh_read_cursors(args::refresh_read_cursors context) {
  auto sync_call = engine::read_state::sync_read_cursors(context.managed<core::AppState>(), std::string(context.userId()));
  auto moved = co_await std::move(sync_call);
  if (!moved) co_return failure(moved.error());
  co_return ordered_json(*moved);
}

}  // namespace venlox::commands::read_state
