/*
 * Starts a call by inviting the callee while the caller's own connection to the new room is being
 * prepared. The call id comes first, the room name is derived from it, and the invitation carries
 * both to the callee's inbox room. Relay and warm-up run together, but only the relay decides the
 * outcome, since the warm-up returns nothing.
 */
#include "venlox/engine/voice/call/call_start.hpp"
#include "venlox/core/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "venlox/engine/realtime/calls.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/voice/call/voice_prepare.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

core::CoreError livekit_not_configured() { return core::CoreError::message("LiveKit is not configured"); }

// The relay of one start, and its warm-up: neither waits for the other, the start waits for both.
asio::awaitable<core::CoreResult<bool>> relay_invitation(std::shared_ptr<core::AppState> state, std::string room,
                                                         nlohmann::ordered_json invitation) {
  auto send_call = realtime::ds_livekit_send_data(std::move(state), std::move(room), std::move(invitation));
  co_return co_await std::move(send_call);
}

asio::awaitable<void> warm_call_room(std::shared_ptr<core::AppState> state, std::string room, std::string user_id,
                                     std::string display_name) {
  auto warm_call = prepare_voice_connection(std::move(state), std::move(room), std::move(user_id),
                                            std::move(display_name));
  co_await std::move(warm_call);
}

}  // namespace

asio::awaitable<core::CoreResult<StartCallResult>> start_call(std::shared_ptr<core::AppState> state,
                                                              std::string callee_id, std::string caller_id,
                                                              std::string caller_username) {
  using namespace asio::experimental::awaitable_operators;
  // Checked first, so that without a configured server no id is made and nothing is sent.
  if (state->config().livekit_url.empty()) co_return std::unexpected(livekit_not_configured());
  auto call_id = realtime::new_call_id();
  if (!call_id) co_return std::unexpected(std::move(call_id.error()));
  std::string room = realtime::call_room_name(*call_id);
  // Has to be built before the next statement, which moves caller_id and caller_username away.
  auto invitation = realtime::call_invite_event(*call_id, room, caller_id, caller_username);
  // The && operator finishes when both sides have, and a side without a value drops out of the
  // result, so what is awaited below is the relay's answer alone. room is copied because the
  // answer to the caller still needs it.
  auto both = relay_invitation(state, realtime::inbox_room_name(callee_id), std::move(invitation)) &&
              warm_call_room(state, room, std::move(caller_id), std::move(caller_username));
  auto both_joined = core::await_join(std::move(both));
  auto relayed = co_await std::move(both_joined);
  if (!relayed) co_return std::unexpected(std::move(relayed.error()));
  // The relay itself worked here but reported false, which is kept apart from the relay error
  // above. The warm-up has already run by this time.
  if (!*relayed)
    co_return std::unexpected(core::CoreError::message("call_unreachable: no device of the callee is online"));
  co_return StartCallResult{.call_id = std::move(*call_id), .room_name = std::move(room)};
}

}  // namespace venlox::engine::voice
