#include "venlox/testbed/room_events.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

RoomEvent event_of(std::string room, std::string_view type) {
  ordered_json payload = ordered_json::object();
  payload["type"] = type;
  return RoomEvent{.room = std::move(room), .payload = std::move(payload)};
}

}  // namespace

std::string inbox_room(std::string_view user_id) { return fmt::format("inbox-{}", user_id); }

std::expected<RoomServerCall, std::string> room_server_call(ServerState& state) {
  const auto record = state.room_server_record();
  if (!record) return std::unexpected(std::string("no room server runs beside this testbed"));
  auto key = state.room_key();
  if (!key) return std::unexpected(key.error());
  return RoomServerCall{.port = record->port,
                        .secret = crypto::Bytes(key->begin(), key->end()),
                        .certificate_sha256 = state.certificate_sha256};
}

asio::awaitable<std::expected<json, std::string>> ask_room_server(ServerState& state, std::string call, json body) {
  auto target = room_server_call(state);
  if (!target) co_return std::unexpected(target.error());
  auto room_call = call_room_server(std::move(*target), "/twirp/livekit.RoomService/" + call, std::move(body));
  co_return co_await std::move(room_call);
}

asio::awaitable<std::expected<bool, std::string>> publish_into_room(ServerState& state, std::string room,
                                                                    std::string text) {
  // Built before the co_await: the compiler mishandles braced lists of literals inside one.
  json publish = json::object();
  publish["room"] = std::move(room);
  publish["data"] = api::base64_encode(crypto::as_bytes(text));
  publish["identity"] = std::string(kServiceParticipant);
  auto send_call = ask_room_server(state, std::string("SendData"), std::move(publish));
  const auto answer = co_await std::move(send_call);
  if (!answer) co_return std::unexpected(answer.error());
  co_return answer->value("delivered", false);
}

asio::awaitable<void> publish_room_events(ServerState& state, std::vector<RoomEvent> events) {
  for (auto& event : events) {
    auto publish_call = publish_into_room(state, event.room, event.payload.dump());
    const auto published = co_await std::move(publish_call);
    if (!published) {
      fmt::print(stderr, "venlox-testbed: {} into {}: {}\n", event.payload.value("type", std::string("event")),
                 event.room, published.error());
    }
  }
}

asio::awaitable<void> remove_from_rooms(ServerState& state, std::vector<RoomRemoval> removals) {
  // Most identities ever issued for a room are not in it at any moment: each room is listed once
  // and only the identities present are taken out.
  std::map<std::string, std::set<std::string>> wanted;
  for (auto& removal : removals) wanted[removal.room].insert(std::move(removal.identity));
  for (const auto& [room, identities] : wanted) {
    json list = json::object();
    list["room"] = room;
    auto list_call = ask_room_server(state, std::string("ListParticipants"), std::move(list));
    const auto listed = co_await std::move(list_call);
    if (!listed) {
      fmt::print(stderr, "venlox-testbed: listing {} to remove a member: {}\n", room, listed.error());
      continue;
    }
    for (const auto& participant : listed->value("participants", json::array())) {
      const std::string identity = participant.value("identity", std::string());
      if (!identities.contains(identity)) continue;
      json body = json::object();
      body["room"] = room;
      body["identity"] = identity;
      auto remove_call = ask_room_server(state, std::string("RemoveParticipant"), std::move(body));
      const auto removed = co_await std::move(remove_call);
      if (!removed) fmt::print(stderr, "venlox-testbed: removing {} from {}: {}\n", identity, room, removed.error());
    }
  }
}

RoomEvent enrollment_requested_event(std::string_view user_id, std::string_view request_id,
                                     std::string_view new_device_id, const std::optional<std::string>& link_id) {
  RoomEvent event = event_of(inbox_room(user_id), "enrollment_requested");
  event.payload["request_id"] = request_id;
  event.payload["new_device_id"] = new_device_id;
  event.payload["link_id"] = link_id ? ordered_json(*link_id) : ordered_json();
  return event;
}

RoomEvent channel_mutes_changed_event(std::string_view user_id) {
  return event_of(inbox_room(user_id), "channel_mutes_changed");
}

RoomEvent group_aliases_changed_event(std::string_view group_id) {
  RoomEvent event = event_of(std::string(group_id), "group_aliases_changed");
  event.payload["group_id"] = group_id;
  return event;
}

RoomEvent bots_changed_event(std::string_view group_id) {
  RoomEvent event = event_of(std::string(group_id), "bots_changed");
  event.payload["group_id"] = group_id;
  return event;
}

RoomEvent bot_app_approval_event(std::string_view bot_user_id, std::string_view group_id, std::int64_t seq) {
  RoomEvent event = event_of(inbox_room(bot_user_id), "bot_app_approval");
  event.payload["bot_user_id"] = bot_user_id;
  event.payload["group_id"] = group_id;
  event.payload["seq"] = seq;
  return event;
}

RoomEvent read_cursors_changed_event(std::string_view user_id) {
  return event_of(inbox_room(user_id), "read_cursors_changed");
}

RoomEvent verifications_changed_event(std::string_view user_id) {
  return event_of(inbox_room(user_id), "verifications_changed");
}

RoomEvent roster_changed_event(std::string_view conversation_id, std::uint64_t epoch_before, std::uint64_t epoch_after) {
  RoomEvent event = event_of(std::string(conversation_id), "roster_changed");
  event.payload["conversation_id"] = conversation_id;
  event.payload["epoch_before"] = epoch_before;
  event.payload["epoch_after"] = epoch_after;
  return event;
}

std::vector<RoomEvent> profile_changed_events(std::string_view user_id, const std::vector<std::string>& rooms) {
  std::vector<RoomEvent> events;
  auto told = [&](std::string room) {
    RoomEvent event = event_of(std::move(room), "profile_changed");
    event.payload["user_id"] = user_id;
    events.push_back(std::move(event));
  };
  told(inbox_room(user_id));
  for (const auto& room : rooms) told(room);
  return events;
}

}  // namespace venlox::testbed
