/*
 * Runs the engine's envelope ingestion for a channel or a direct-message channel and replies with
 * the message records it returns; both handlers share one conversion from result to reply.
 */
#include "venlox/commands/ingest_commands.hpp"

#include "venlox/commands/message_record_json.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/ingest_commands.hpp"

namespace venlox::commands::ingest {

namespace {

namespace asio = boost::asio;

// Takes the finished result, so callers await first. An error becomes a failure, and an empty
// vector still counts as success and goes through the record converter.
Reply rows_reply(const core::CoreResult<std::vector<core::db::MessageRecord>>& rows) {
  if (!rows) return failure(rows.error());
  return message_records_json(*rows);
}

}  // namespace

asio::awaitable<Reply> ingest_channel_envelopes(args::ingest_channel_envelopes context) {
  auto state = context.managed<core::AppState>();
  auto ingest_call = engine::ingest_channel_envelopes(state, context.userId(), context.channelId());
  co_return rows_reply(co_await std::move(ingest_call));
}

asio::awaitable<Reply> ingest_dm_envelopes(args::ingest_dm_envelopes context) {
  auto state = context.managed<core::AppState>();
  auto ingest_call = engine::ingest_dm_envelopes(state, context.userId(), context.dmChannelId());
  co_return rows_reply(co_await std::move(ingest_call));
}

}  // namespace venlox::commands::ingest
