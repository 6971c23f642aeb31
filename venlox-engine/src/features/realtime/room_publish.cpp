/*
 * Builds the JSON of realtime events and sends it as data packets into connected rooms. There are
 * two ways out: publish_room_event reports a failed serialization or send to its caller, while
 * typing and voice presence go through publish_signal, which drops send failures. Both look the
 * room up in the registry first, send after its lock is released, and treat a room that is not
 * connected as success.
 */
#include "venlox/engine/realtime/room_publish.hpp"

#include <fmt/core.h>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"

namespace venlox::engine::realtime {

namespace asio = boost::asio;

// The conversation id fills one of two places and the other stays empty: for "c1" the values are
// "c1", empty, message id when channel is true, and empty, "c1", message id when it is false. The
// values carry no names, so their order matters.
nlohmann::ordered_json message_event(std::string_view type, std::string_view conversation_id,
                                     std::string_view message_id, bool channel) {
  const FieldValue conversation = std::string(conversation_id);
  return realtime_event_json(
      RealtimeEvent{.type = std::string(type),
                    .values = {channel ? conversation : FieldValue{}, channel ? FieldValue{} : conversation,
                               std::string(message_id)}});
}

nlohmann::ordered_json membership_changed_event(std::string_view group_id) {
  nlohmann::ordered_json event;
  // An ordered_json keeps the order of insertion, so type is written before group_id.
  event["type"] = "membership_changed";
  event["group_id"] = std::string(group_id);
  return event;
}

// Takes the state instead of the registry; the registry pointer is held in this frame until the
// lookup has finished.
asio::awaitable<std::shared_ptr<ConnectedRoom>> find_connected_room(core::AppState& state, std::string room) {
  const auto registry = realtime_registry(state);
  auto find_call = find_connected_room(*registry, std::move(room));
  co_return co_await std::move(find_call);
}

asio::awaitable<core::CoreResult<void>> publish_room_event(std::shared_ptr<core::AppState> state, std::string room,
                                                           nlohmann::ordered_json event, std::string label) {
  auto lookup_call = find_connected_room(*state, room);
  std::shared_ptr<ConnectedRoom> connected = co_await std::move(lookup_call);
  // The caller gets the same success as for a sent event, so a success does not prove that
  // anything went out.
  if (!connected) co_return core::CoreResult<void>{};
  auto text = api::to_json_text(event);
  if (!text) co_return std::unexpected(core::CoreError::serialization(text.error().text()));
  // Sets only the payload and leaves reliable at the packet's default, whereas publish_signal sets
  // both.
  auto publish_call = connected->publish_data(OutgoingPacket{.payload = std::move(*text)});
  const RoomResult published = co_await std::move(publish_call);
  // The label tells the caller which send failed: label "message" with error "closed" gives
  // "message: closed".
  if (!published) co_return std::unexpected(core::CoreError::message(fmt::format("{}: {}", label, published.error())));
  co_return core::CoreResult<void>{};
}

namespace {

// The signals as a room's other members read them, keys in ascending order.
struct TypingSignal {
  std::optional<std::string> channel_id;
  std::optional<std::string> conversation_id;
  bool is_typing = false;
  std::string type;
};
// This table sets the names and the order on the wire. A field added to the struct must be added
// here too, in its alphabetical place, to be written.
constexpr api::WireField<TypingSignal> kTypingSignalFields[] = {
    api::field<&TypingSignal::channel_id>("channel_id"), api::field<&TypingSignal::conversation_id>("conversation_id"),
    api::field<&TypingSignal::is_typing>("is_typing"), api::field<&TypingSignal::type>("type")};
constexpr api::WireRecord<TypingSignal> kTypingSignal{"struct TypingSignal", kTypingSignalFields, api::WireForms::object};
// The argument carries no data; its type alone selects the record for this struct.
const api::WireRecord<TypingSignal>& wire_record(std::type_identity<TypingSignal>) { return kTypingSignal; }

struct VoicePresenceSignal {
  std::string channel_id;
  std::string type;
};
constexpr api::WireField<VoicePresenceSignal> kVoicePresenceSignalFields[] = {
    api::field<&VoicePresenceSignal::channel_id>("channel_id"), api::field<&VoicePresenceSignal::type>("type")};
constexpr api::WireRecord<VoicePresenceSignal> kVoicePresenceSignal{"struct VoicePresenceSignal",
                                                                    kVoicePresenceSignalFields, api::WireForms::object};
const api::WireRecord<VoicePresenceSignal>& wire_record(std::type_identity<VoicePresenceSignal>) {
  return kVoicePresenceSignal;
}

}  // namespace

nlohmann::ordered_json typing_event(const std::optional<std::string>& channel_id,
                                    const std::optional<std::string>& conversation_id, bool is_typing) {
  return api::to_wire_json(TypingSignal{
      .channel_id = channel_id, .conversation_id = conversation_id, .is_typing = is_typing, .type = "typing"});
}

// Joining and leaving differ only in the type text: voice_joined for true, voice_left for false.
nlohmann::ordered_json voice_presence_event(const std::string& channel_id, bool joined) {
  return api::to_wire_json(
      VoicePresenceSignal{.channel_id = channel_id, .type = joined ? "voice_joined" : "voice_left"});
}

namespace {

// A signal's publish: success when the room is not connected or refuses the packet.
asio::awaitable<core::CoreResult<void>> publish_signal(std::shared_ptr<core::AppState> state, std::string room,
                                                      nlohmann::ordered_json event, bool reliable) {
  auto lookup_call = find_connected_room(*state, std::move(room));
  std::shared_ptr<ConnectedRoom> connected = co_await std::move(lookup_call);
  if (!connected) co_return core::CoreResult<void>{};
  // Texts that are not UTF-8 are written with their bad bytes replaced, so the writer cannot fail.
  OutgoingPacket packet{.payload = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), .reliable = reliable};
  auto publish_call = connected->publish_data(std::move(packet));
  (void)co_await std::move(publish_call);
  // The send result was discarded above, so callers cannot learn from this value whether the
  // packet went out.
  co_return core::CoreResult<void>{};
}

}  // namespace

// Both ids are optional and passed on as given; nothing here checks that one of them is set. The
// packet goes out with reliable set to false.
asio::awaitable<core::CoreResult<void>> publish_typing(std::shared_ptr<core::AppState> state, std::string room,
                                                      std::optional<std::string> channel_id,
                                                      std::optional<std::string> conversation_id, bool is_typing) {
  auto publish_call = publish_signal(std::move(state), std::move(room), typing_event(channel_id, conversation_id, is_typing),
                                     false);
  co_return co_await std::move(publish_call);
}

// The group id serves as the room name for the lookup, while the channel id travels only inside
// the event. Unlike typing, this packet is marked reliable.
asio::awaitable<core::CoreResult<void>> publish_voice_presence(std::shared_ptr<core::AppState> state, std::string group_id,
                                                              std::string channel_id, bool joined) {
  auto publish_call = publish_signal(std::move(state), std::move(group_id), voice_presence_event(channel_id, joined), true);
  co_return co_await std::move(publish_call);
}

}  // namespace venlox::engine::realtime
