#pragma once
// After a chat message went out: the "new_message" signal into the conversation's realtime
// room, and a personal notice in the inbox room ("inbox-<user id>") of every member the
// message mentions. Fire and forget: nothing here changes the send's outcome.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"

namespace venlox::engine::outbox {

struct SentMessagePublish {
  std::string group_id;
  std::string conversation_id;
  std::string sender_id;
  std::optional<std::string> sender_username;
  std::vector<std::pair<std::string, std::string>> members;  // (user id, username)
  std::vector<std::string> mentioned_ids;
  std::optional<std::vector<std::string>> mention_targets;
  bool is_group = false;
  bool has_no_origin = true;
  bool mentions_all = false;
};

nlohmann::ordered_json json_opt_string(const std::optional<std::string>& value);
// {"type": "new_message", "channel_id", "conversation_id"}
nlohmann::ordered_json new_message_signal(const std::optional<std::string>& channel_id,
                                          const std::optional<std::string>& conversation_id);
// {"type", "group_id", "channel_id", "sender_id", "sender_username"}
nlohmann::ordered_json mention_notice(std::string_view type, const SentMessagePublish& publish);

// Where each notice goes: (inbox room, notice), in member or target order.
std::vector<std::pair<std::string, nlohmann::ordered_json>> mention_notices(const SentMessagePublish& publish);

// How the task reaches the rooms: straight into a connected room, and through the relay.
struct NoticeSinks {
  std::function<core::asio::awaitable<core::CoreResult<void>>(std::shared_ptr<core::AppState>, std::string room,
                                                              nlohmann::ordered_json event, std::string label)>
      publish_room_event;
  std::function<void(std::shared_ptr<core::AppState>, std::string room, nlohmann::ordered_json payload)>
      spawn_realtime_publish;
};
NoticeSinks default_notice_sinks();

core::asio::awaitable<void> publish_sent_message(std::shared_ptr<core::AppState> state, SentMessagePublish publish,
                                                 ActivityGuard guard, NoticeSinks sinks = default_notice_sinks());

// Starts the publication as a tracked background task (the headless runner waits for
// those before it exits).
void spawn_publish_sent_message(std::shared_ptr<core::AppState> state, SentMessagePublish publish);

}  // namespace venlox::engine::outbox
