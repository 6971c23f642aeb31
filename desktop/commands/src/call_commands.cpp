/*
 * Starts and cancels voice calls for the frontend. Each body builds the engine call from the
 * decoded arguments and the shared AppState, awaits it, and turns the result into a Reply; engine
 * errors travel back as text.
 */
#include "venlox/commands/call_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/calls.hpp"
#include "venlox/engine/voice/call/call_start.hpp"

namespace venlox::commands::calls {

namespace asio = boost::asio;

asio::awaitable<Reply> start_call(args::start_call context) {
  auto start = engine::voice::start_call(context.managed<core::AppState>(), context.calleeId(), context.callerId(),
                                         context.callerUsername());
  auto started = co_await std::move(start);
  if (!started) co_return failure(started.error());
  // Both strings are moved out of the result, which is not read again. ordered_json keeps
  // insertion order, so call_id comes before room_name.
  ordered_json answer;
  answer["call_id"] = std::move(started->call_id);
  answer["room_name"] = std::move(started->room_name);
  co_return answer;
}

asio::awaitable<Reply> cancel_call(args::cancel_call context) {
  auto cancel = engine::realtime::cancel_call(context.managed<core::AppState>(), context.otherUserId(), context.callId());
  auto canceled = co_await std::move(cancel);
  co_return command_result_to_invoke(canceled);
}

}  // namespace venlox::commands::calls
