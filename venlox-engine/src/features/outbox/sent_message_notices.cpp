/*
 * Tells a conversation's live room that a message was sent, then sends mention notices to members'
 * inbox rooms. publish_sent_message awaits the room signal first and builds the mention notices
 * from the same SentMessagePublish afterwards. A failed signal is logged and does not stop the
 * mentions. All sending goes through the NoticeSinks passed in, so the JSON builders here do no
 * I/O.
 */
#include "venlox/engine/outbox/sent_message_notices.hpp"

#include <algorithm>

#include "venlox/core/diag.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"

namespace venlox::engine::outbox {

namespace asio = core::asio;

// An absent value becomes JSON null, so the key stays in the notice instead of being left out.
nlohmann::ordered_json json_opt_string(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

nlohmann::ordered_json new_message_signal(const std::optional<std::string>& channel_id,
                                          const std::optional<std::string>& conversation_id) {
  // Values are positional, channel first and conversation second, so an absent id still fills its
  // slot with an empty FieldValue.
  const auto text = [](const std::optional<std::string>& value) {
    return value ? realtime::FieldValue(*value) : realtime::FieldValue{};
  };
  return realtime::realtime_event_json(
      realtime::RealtimeEvent{.type = "new_message", .values = {text(channel_id), text(conversation_id)}});
}

nlohmann::ordered_json mention_notice(std::string_view type, const SentMessagePublish& publish) {
  nlohmann::ordered_json out;
  out["type"] = std::string(type);
  out["group_id"] = publish.group_id;
  out["channel_id"] = publish.conversation_id;
  out["sender_id"] = publish.sender_id;
  out["sender_username"] = json_opt_string(publish.sender_username);
  return out;
}

// Yields nothing unless the message is in a group and has_no_origin is set. With mentions_all,
// mention_targets is ignored and each members entry gets one notice: for members 1, 2, 3 and
// mentioned_ids holding 2, inbox-2 gets user_mention while inbox-1 and inbox-3 get all_mention.
std::vector<std::pair<std::string, nlohmann::ordered_json>> mention_notices(const SentMessagePublish& publish) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
  if (!publish.is_group || !publish.has_no_origin) return out;
  if (publish.mentions_all) {
    const auto all = mention_notice("all_mention", publish);
    const auto user = mention_notice("user_mention", publish);
    for (const auto& [user_id, username] : publish.members) {
      const bool named = std::find(publish.mentioned_ids.begin(), publish.mentioned_ids.end(), user_id) !=
                         publish.mentioned_ids.end();
      out.emplace_back("inbox-" + user_id, named ? user : all);
    }
  } else if (publish.mention_targets) {
    const auto user = mention_notice("user_mention", publish);
    for (const auto& id : *publish.mention_targets) out.emplace_back("inbox-" + id, user);
  }
  return out;
}

// The guard is unused by name but lives in the coroutine's parameters, so the activity lasts until
// the mention notices are handed over.
asio::awaitable<void> publish_sent_message(std::shared_ptr<core::AppState> state, SentMessagePublish publish,
                                           [[maybe_unused]] ActivityGuard guard, NoticeSinks sinks) {
  const std::string room = publish.is_group ? publish.group_id : publish.conversation_id;
  auto signal = publish.is_group ? new_message_signal(publish.conversation_id, std::nullopt)
                                 : new_message_signal(std::nullopt, publish.conversation_id);
  auto publish_call = sinks.publish_room_event(state, room, std::move(signal), "publish_new_message");
  auto published = co_await std::move(publish_call);
  if (!published) {
    if (publish.is_group)
      core::diag_logf("[realtime] send_message: publish to group {}: {}", publish.group_id,
                      published.error().display());
    else
      core::diag_logf("[realtime] send_message: publish to DM room {}: {}", publish.conversation_id,
                      published.error().display());
  }
  for (auto& [inbox, notice] : mention_notices(publish)) sinks.spawn_realtime_publish(state, inbox, std::move(notice));
}

}  // namespace venlox::engine::outbox
