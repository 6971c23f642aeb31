#include "venlox/commands/safety_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/safety/safety_commands.hpp"

namespace venlox::commands::safety {

namespace asio = boost::asio;
namespace engine_safety = engine::safety;

asio::awaitable<Reply> get_safety_number(args::get_safety_number context) {
  auto state = context.managed<core::AppState>();
  auto number_call = engine_safety::get_safety_number(state, context.myUserId(), context.peerUserId());
  auto number = co_await std::move(number_call);
  if (!number) co_return failure(number.error());
  co_return engine_safety::to_json(*number);
}

asio::awaitable<Reply> set_contact_verified(args::set_contact_verified context) {
  auto state = context.managed<core::AppState>();
  auto verify_call = engine_safety::set_contact_verified(state, context.peerUserId(), context.verified());
  co_return command_result_to_invoke(co_await std::move(verify_call));
}

asio::awaitable<Reply> list_key_change_notices(args::list_key_change_notices context) {
  auto state = context.managed<core::AppState>();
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

}  // namespace venlox::commands::safety
