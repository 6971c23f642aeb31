#include "venlox/engine/realtime/room_publish.hpp"

#include <fmt/core.h>

#include "venlox/api/json.hpp"

namespace venlox::engine::realtime {

namespace asio = boost::asio;

// Filled in by the realtime rooms: the room handle with its local participant.
struct ConnectedRoom {};

nlohmann::ordered_json message_event(std::string_view type, std::string_view conversation_id,
                                     std::string_view message_id, bool channel) {
  nlohmann::ordered_json event;
  event["type"] = type;
  event["channel_id"] = channel ? nlohmann::ordered_json(conversation_id) : nlohmann::ordered_json(nullptr);
  event["conversation_id"] = channel ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(conversation_id);
  event["message_id"] = message_id;
  return event;
}

nlohmann::ordered_json membership_changed_event(std::string_view group_id) {
  nlohmann::ordered_json event;
  event["type"] = "membership_changed";
  event["group_id"] = std::string(group_id);
  return event;
}

asio::awaitable<std::shared_ptr<ConnectedRoom>> find_connected_room(core::AppState&, std::string) {
  // No room is connected in this build (the realtime rooms are not available yet).
  co_return nullptr;
}

asio::awaitable<core::CoreResult<void>> publish_room_event(std::shared_ptr<core::AppState> state, std::string room,
                                                           nlohmann::ordered_json event, std::string label) {
  auto lookup_call = find_connected_room(*state, room);
  std::shared_ptr<ConnectedRoom> connected = co_await std::move(lookup_call);
  if (!connected) co_return core::CoreResult<void>{};
  auto text = api::to_json_text(event);
  if (!text) co_return std::unexpected(core::CoreError::serialization(text.error().text()));
  // A connected room can only come from the realtime rooms, which bring the data publish
  // with them; nothing is sent here.
  co_return std::unexpected(core::CoreError::message(fmt::format("{}: realtime rooms: not available in this build yet", label)));
}

}  // namespace venlox::engine::realtime
