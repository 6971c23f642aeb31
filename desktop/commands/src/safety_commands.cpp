/*
 * Exposes safety numbers, contact verification and key change notices to the interface, along with
 * push activity reports. The commands take the shared state, await one engine call and convert its
 * outcome. Calls whose value matters check for an error and then encode the value; those that only
 * succeed or fail leave both cases to one converter.
 */
#include "venlox/commands/safety_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/safety/push_dismissal.hpp"
#include "venlox/engine/safety/safety_commands.hpp"
#include "venlox/engine/safety/verification_sync.hpp"

namespace venlox::commands::safety {

namespace asio = boost::asio;
namespace engine_safety = engine::safety;

asio::awaitable<Reply> get_safety_number(args::get_safety_number context) {
  // The shared pointer is kept in a local, so the state stays alive while this coroutine is
  // suspended in the engine call.
  auto state = context.managed<core::AppState>();
  auto number_call = engine_safety::get_safety_number(state, context.myUserId(), context.peerUserId());
  auto number = co_await std::move(number_call);
  if (!number) co_return failure(number.error());
  co_return engine_safety::to_json(*number);
}

asio::awaitable<Reply> set_contact_verified(args::set_contact_verified context) {
  auto state = context.managed<core::AppState>();
  auto verify_call = engine_safety::set_contact_verified(state, context.peerUserId(), context.verified());
  // The converter takes the whole result, error included, so no separate check comes first.
  co_return command_result_to_invoke(co_await std::move(verify_call));
}

asio::awaitable<Reply> dismiss_key_change(args::dismiss_key_change context) {
  auto state = context.managed<core::AppState>();
  auto dismiss_call = engine_safety::dismiss_key_change(state, std::string(context.peerUserId()));
  co_return command_result_to_invoke(co_await std::move(dismiss_call));
}

asio::awaitable<Reply> list_key_change_notices(args::list_key_change_notices context) {
  auto state = context.managed<core::AppState>();
  // The notices are asked for by the given peer ids, whereas list_peer_verifications below passes
  // the engine no ids at all.
  auto list_call = engine_safety::list_key_change_notices(state, context.peerUserIds());
  auto notices = co_await std::move(list_call);
  if (!notices) co_return failure(notices.error());
  co_return engine_safety::to_json(*notices);
}

asio::awaitable<Reply> list_peer_verifications(args::list_peer_verifications context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_safety::list_peer_verifications(state);
  auto verifications = co_await std::move(list_call);
  if (!verifications) co_return failure(verifications.error());
  co_return engine_safety::to_json(*verifications);
}

asio::awaitable<Reply> refresh_verifications(args::refresh_verifications context) {
  auto state = context.managed<core::AppState>();
  auto sync_call = engine_safety::sync_verifications(state, std::string(context.userId()));
  auto changed = co_await std::move(sync_call);
  if (!changed) co_return failure(changed.error());
  // Wraps the engine's value directly as the reply, without an object around it, so the interface
  // must read a bare JSON value.
  co_return nlohmann::ordered_json(*changed);
}

asio::awaitable<Reply> report_push_activity(args::report_push_activity context) {
  auto state = context.managed<core::AppState>();
  auto report_call = engine_safety::report_push_activity(state, std::string(context.userId()), context.active());
  co_return command_result_to_invoke(co_await std::move(report_call));
}

}  // namespace venlox::commands::safety
