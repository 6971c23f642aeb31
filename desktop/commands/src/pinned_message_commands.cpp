/*
 * Pins, unpins and lists pinned messages by passing the conversation, message and user ids to the
 * engine with the shared AppState. Changes reply null on success, so a caller that wants the new
 * list has to ask for it separately.
 */
#include "venlox/commands/pinned_message_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/pinned_messages/pinned_messages.hpp"

namespace venlox::commands::pinned_messages {

namespace asio = boost::asio;
namespace engine_pins = engine::pinned_messages;

asio::awaitable<Reply> pin_message(args::pin_message context) {
  auto pin_call = engine_pins::create_pin(context.managed<core::AppState>(), context.conversationId(),
                                          context.messageId(), context.userId());
  // The awaited result is needed only for its error, so it is scoped to the `if`, and the created
  // pin is not returned.
  if (auto pinned = co_await std::move(pin_call); !pinned) co_return failure(pinned.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> unpin_message(args::unpin_message context) {
  auto unpin_call = engine_pins::remove_pin(context.managed<core::AppState>(), context.conversationId(),
                                            context.messageId(), context.userId());
  // An error from the engine is passed on, so the caller can tell a failed removal from a finished
  // one.
  if (auto unpinned = co_await std::move(unpin_call); !unpinned) co_return failure(unpinned.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> list_pinned_messages(args::list_pinned_messages context) {
  auto list_call =
      engine_pins::list_conversation_pins(context.managed<core::AppState>(), context.conversationId(), context.userId());
  auto pins = co_await std::move(list_call);
  // The error test must come before the dereference below, since a failed result holds no list.
  if (!pins) co_return failure(pins.error());
  co_return engine_pins::pinned_messages_json(*pins);
}

}  // namespace venlox::commands::pinned_messages
