#include "venlox/engine/realtime/room_publish.hpp"

#include <fmt/core.h>

#include "venlox/api/json.hpp"
#include "venlox/engine/realtime/registry.hpp"

namespace venlox::engine::realtime {

namespace asio = boost::asio;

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

asio::awaitable<std::shared_ptr<ConnectedRoom>> find_connected_room(core::AppState& state, std::string room) {
  const auto registry = realtime_registry(state);
  auto find_call = find_connected_room(*registry, std::move(room));
  co_return co_await std::move(find_call);
}

asio::awaitable<core::CoreResult<void>> publish_room_event(std::shared_ptr<core::AppState> state, std::string room,
                                                           nlohmann::ordered_json event, std::string label) {
  auto lookup_call = find_connected_room(*state, room);
  std::shared_ptr<ConnectedRoom> connected = co_await std::move(lookup_call);
  if (!connected) co_return core::CoreResult<void>{};
  auto text = api::to_json_text(event);
  if (!text) co_return std::unexpected(core::CoreError::serialization(text.error().text()));
  auto publish_call = connected->publish_data(OutgoingPacket{.payload = std::move(*text)});
  const RoomResult published = co_await std::move(publish_call);
  if (!published) co_return std::unexpected(core::CoreError::message(fmt::format("{}: {}", label, published.error())));
  co_return core::CoreResult<void>{};
}

nlohmann::json typing_event(const std::optional<std::string>& channel_id, const std::optional<std::string>& conversation_id,
                            bool is_typing) {
  nlohmann::json event = nlohmann::json::object();
  event["type"] = "typing";
  event["channel_id"] = channel_id ? nlohmann::json(*channel_id) : nlohmann::json(nullptr);
  event["conversation_id"] = conversation_id ? nlohmann::json(*conversation_id) : nlohmann::json(nullptr);
  event["is_typing"] = is_typing;
  return event;
}

nlohmann::json voice_presence_event(const std::string& channel_id, bool joined) {
  return nlohmann::json{{"type", joined ? "voice_joined" : "voice_left"}, {"channel_id", channel_id}};
}

namespace {

// A signal's publish: success when the room is not connected or refuses the packet.
asio::awaitable<core::CoreResult<void>> publish_signal(std::shared_ptr<core::AppState> state, std::string room,
                                                      nlohmann::json event, bool reliable) {
  auto lookup_call = find_connected_room(*state, std::move(room));
  std::shared_ptr<ConnectedRoom> connected = co_await std::move(lookup_call);
  if (!connected) co_return core::CoreResult<void>{};
  // Texts that are not UTF-8 are written with their bad bytes replaced, so the writer cannot fail.
  OutgoingPacket packet{.payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), .reliable = reliable};
  auto publish_call = connected->publish_data(std::move(packet));
  (void)co_await std::move(publish_call);
  co_return core::CoreResult<void>{};
}

}  // namespace

asio::awaitable<core::CoreResult<void>> publish_typing(std::shared_ptr<core::AppState> state, std::string room,
                                                      std::optional<std::string> channel_id,
                                                      std::optional<std::string> conversation_id, bool is_typing) {
  auto publish_call = publish_signal(std::move(state), std::move(room), typing_event(channel_id, conversation_id, is_typing),
                                     false);
  co_return co_await std::move(publish_call);
}

asio::awaitable<core::CoreResult<void>> publish_voice_presence(std::shared_ptr<core::AppState> state, std::string group_id,
                                                              std::string channel_id, bool joined) {
  auto publish_call = publish_signal(std::move(state), std::move(group_id), voice_presence_event(channel_id, joined), true);
  co_return co_await std::move(publish_call);
}

}  // namespace venlox::engine::realtime
