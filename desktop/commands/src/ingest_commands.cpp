#include "venlox/commands/ingest_commands.hpp"

#include <nlohmann/json.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/messages/ingest_commands.hpp"

namespace venlox::commands::ingest {

namespace {

namespace asio = boost::asio;

ordered_json optional_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// A stored message in the row form of the reading commands.
ordered_json message_row_json(const core::db::MessageRecord& m) {
  ordered_json row;
  row["id"] = m.id;
  row["conversation_id"] = m.conversation_id;
  row["sender_id"] = m.sender_id;
  row["ciphertext"] = m.ciphertext;
  row["content"] = optional_json(m.content);
  row["reply_to_id"] = optional_json(m.reply_to_id);
  row["sent_at"] = m.sent_at;
  row["edited_at"] = optional_json(m.edited_at);
  row["deleted_at"] = optional_json(m.deleted_at);
  row["thread_id"] = optional_json(m.thread_id);
  row["undecryptable"] = m.undecryptable;
  row["send_state"] = optional_json(m.send_state);
  row["link_preview"] = m.link_preview
                            ? ordered_json::parse(core::db::link_preview_to_json(*m.link_preview), nullptr, false)
                            : ordered_json(nullptr);
  row["forward_origin"] = m.origin_json ? ordered_json::parse(*m.origin_json, nullptr, false) : ordered_json(nullptr);
  return row;
}

Reply rows_reply(const core::CoreResult<std::vector<core::db::MessageRecord>>& rows) {
  if (!rows) return failure(rows.error());
  ordered_json out = ordered_json::array();
  for (const auto& m : *rows) out.push_back(message_row_json(m));
  return out;
}

}  // namespace

asio::awaitable<Reply> ingest_channel_envelopes(args::ingest_channel_envelopes context) {
  auto state = context.managed<core::AppState>();
  auto ingest_call = engine::messages::ingest_channel_envelopes(state, context.userId(), context.channelId());
  co_return rows_reply(co_await std::move(ingest_call));
}

asio::awaitable<Reply> ingest_dm_envelopes(args::ingest_dm_envelopes context) {
  auto state = context.managed<core::AppState>();
  auto ingest_call = engine::messages::ingest_dm_envelopes(state, context.userId(), context.dmChannelId());
  co_return rows_reply(co_await std::move(ingest_call));
}

}  // namespace venlox::commands::ingest
