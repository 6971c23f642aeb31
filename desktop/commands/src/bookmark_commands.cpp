/*
 * Serves the saved-message commands and the lookup of a message's permalink, each through one
 * awaited call into engine::bookmarks. The listing and the permalink lookup encode their value
 * with an encoder of their own, while toggle and unsave share one conversion for their flag
 * results.
 */
#include "venlox/commands/bookmark_commands.hpp"

#include "venlox/engine/bookmarks/bookmarks.hpp"

namespace venlox::commands::bookmarks {

namespace asio = boost::asio;
namespace engine_bookmarks = engine::bookmarks;

asio::awaitable<Reply> list_saved_messages(args::list_saved_messages context) {
  auto list_call = engine_bookmarks::list_saved_messages(context.managed<core::AppState>());
  auto saved = co_await std::move(list_call);
  if (!saved) co_return failure(saved.error());
  co_return engine_bookmarks::saved_messages_json(*saved);
}

// The id is copied into a std::string of its own before the engine call, as in the other commands
// here that take ids.
asio::awaitable<Reply> toggle_saved_message(args::toggle_saved_message context) {
  auto toggle_call =
      engine_bookmarks::toggle_saved_message(context.managed<core::AppState>(), std::string(context.messageId()));
  co_return command_reply_from_flag_result(co_await std::move(toggle_call));
}

asio::awaitable<Reply> unsave_message(args::unsave_message context) {
  auto unsave_call =
      engine_bookmarks::unsave_message(context.managed<core::AppState>(), std::string(context.messageId()));
  co_return command_reply_from_flag_result(co_await std::move(unsave_call));
}

asio::awaitable<Reply> resolve_message_permalink(args::resolve_message_permalink context) {
  // Both ids are passed as std::string, so swapping them would still compile; the conversation
  // goes before the message.
  auto resolve_call = engine_bookmarks::resolve_message_permalink(
      context.managed<core::AppState>(), std::string(context.conversationId()), std::string(context.messageId()));
  auto target = co_await std::move(resolve_call);
  if (!target) co_return failure(target.error());
  co_return engine_bookmarks::permalink_target_json(*target);
}

}  // namespace venlox::commands::bookmarks
