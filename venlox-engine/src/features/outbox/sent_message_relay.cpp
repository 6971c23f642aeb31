// How a sent message's notices reach the rooms: straight into a connected room, and through
// the delivery service's relay for the members' inbox rooms.
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/outbox/sent_message_notices.hpp"
#include "venlox/engine/realtime/room_publish.hpp"

namespace venlox::engine::outbox {

namespace asio = core::asio;

NoticeSinks default_notice_sinks() {
  return NoticeSinks{
      .publish_room_event =
          [](std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json event,
             std::string label) { return realtime::publish_room_event(std::move(state), std::move(room),
                                                                      std::move(event), std::move(label)); },
      .spawn_realtime_publish =
          [](std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json payload) {
            realtime::spawn_realtime_publish(std::move(state), std::move(room), std::move(payload));
          }};
}

void spawn_publish_sent_message(std::shared_ptr<core::AppState> state, SentMessagePublish publish) {
  auto guard = std::make_shared<ActivityGuard>(activity_guard_enter(*state));
  // The body is a plain function call: the coroutine owns its arguments, not this lambda.
  state->spawn([state, publish = std::move(publish), guard] {
    return publish_sent_message(state, publish, std::move(*guard));
  });
}

}  // namespace venlox::engine::outbox
