/*
 * Ingests a channel or a direct conversation on request and returns the message records that count
 * as news. Both commands open a claim on the news, run the guarded ingest, then turn the claimed
 * batches into finished records through news_of. A channel must first be resolved to its
 * conversation, by the cached map or by a catch-up read; a direct conversation's id is used as it
 * is. The ingest's result also updates the shared offline flag.
 */
#include "venlox/engine/ingest_commands.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"

#include "venlox/core/server/directory.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/dm_ingest_step.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/reading/message_records.hpp"
#include "venlox/engine/stores/message_store/message_records.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

namespace {

// Success clears the offline flag and a transient error sets it. Any other error leaves it as it
// was, since it does not show that the service is out of reach.
void note_reachability(core::AppState& state, const core::CoreResult<void>& outcome) {
  if (outcome)
    state.ds_offline().store(false);
  else if (core::is_transient_error(outcome.error()))
    state.ds_offline().store(true);
}

// The call's news: its entries taken from the queue, the fresh unread choice and the chosen
// rows under the database slot, then the finishing step with the slot released.
asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> news_of(std::shared_ptr<core::AppState> state,
                                                                               reading::NewsClaim& claim,
                                                                               std::string user_id) {
  const auto batches = claim.take();
  std::vector<core::db::MessageRecord> records;
  {
    auto guard = co_await state->db()->mutex.lock();
    // Checked only once the lock is held, because the connection may have been closed during the
    // wait.
    if (!state->db()->connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
    auto read = read_news_rows(*state->db()->connection, user_id, batches);
    if (!read) co_return std::unexpected(read.error());
    records = std::move(*read);
  }
  auto finish_call = reading::finish_message_records(state, std::move(records));
  co_return co_await std::move(finish_call);
}

}  // namespace

// Returns a copy, so the result stays valid after the lock is released, even if map_channel then
// clears the map.
std::optional<std::string> mapped_channel(core::AppState& state, const std::string& channel_id) {
  auto& ingest = ingest_slots(state);
  std::lock_guard lock(ingest.channel_map_mutex);
  auto it = ingest.channel_conversations.find(channel_id);
  if (it == ingest.channel_conversations.end()) return std::nullopt;
  return it->second;
}

void map_channel(core::AppState& state, const std::string& channel_id, const std::string& conversation_id) {
  auto& ingest = ingest_slots(state);
  std::lock_guard lock(ingest.channel_map_mutex);
  // Once the map holds more than the limit it is emptied whole, even when this channel is already
  // in it. With a limit of 100, the call that finds 101 entries leaves just its own. A dropped
  // channel costs one more catch-up read.
  if (ingest.channel_conversations.size() > core::kChannelMapEntries) ingest.channel_conversations.clear();
  ingest.channel_conversations[channel_id] = conversation_id;
}

// Both reads use the connection passed in, so the caller must hold the database slot throughout,
// as news_of does.
core::CoreResult<std::vector<core::db::MessageRecord>> read_news_rows(core::db::Connection& db,
                                                                      const std::string& user_id,
                                                                      const std::vector<reading::NewsBatch>& batches) {
  auto ids = reading::fresh_unread_lookup(db, user_id, batches);
  if (!ids) return std::unexpected(ids.error());
  return message_store::records_by_id(db, *ids);
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_channel_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string channel_id) {
  reading::NewsClaim claim(ingest_slots(*state));
  auto conversation = mapped_channel(*state, channel_id);
  if (!conversation) {
    auto read_call = mls::fetch_catch_up(state, channel_id, false, false, false);
    auto read = co_await std::move(read_call);
    if (!read) {
      // Works on a copy of the error, because the next line moves the original out.
      note_reachability(*state, std::unexpected(read.error()));
      co_return std::unexpected(std::move(read.error()));
    }
    // No access counts as success without news. Nothing is mapped, so the next call asks the
    // service again.
    if (!read->authorized) co_return std::vector<core::db::MessageRecord>{};
    // Without a group id the channel id stands in for the conversation, the same fallback
    // ingest_pass uses for its MLS key.
    conversation = read->mls_group_id.empty() ? channel_id : mls::parse_mls_group_id(read->mls_group_id).conversation_id;
    map_channel(*state, channel_id, *conversation);
  }
  // ingest_pass files its news under the conversation id it was started with, so the claim needs
  // that id and not the channel's.
  claim.set_key(*conversation);
  auto ingest_call = ingest_conversation_guarded(state, *conversation, user_id, IngestContext{});
  auto ingested = co_await std::move(ingest_call);
  note_reachability(*state, ingested);
  if (!ingested) co_return std::unexpected(std::move(ingested.error()));
  // The map may have been cleared while the ingest was awaited. Without the mapping the command
  // ends in success with no rows.
  if (!mapped_channel(*state, channel_id)) co_return std::vector<core::db::MessageRecord>{};
  auto news_call = news_of(state, claim, user_id);
  co_return co_await std::move(news_call);
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_dm_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string dm_channel_id) {
  reading::NewsClaim claim(ingest_slots(*state));
  claim.set_key(dm_channel_id);
  auto step_call = dm_ingest_step(state, dm_channel_id, user_id);
  auto step = co_await std::move(step_call);
  // The members' read only feeds the key check: its failure is logged like the check's, and
  // the ingest's own result decides the command.
  if (!step.catch_up) {
    core::diag_logf("[ingest] batch_check_and_pin_account_keys for {}: {}", dm_channel_id,
                    step.catch_up.error().display());
  }
  // The members' read does not touch the offline flag, even when it fails with a transient error.
  note_reachability(*state, step.ingest);
  if (!step.ingest) co_return std::unexpected(std::move(step.ingest.error()));
  auto news_call = news_of(state, claim, user_id);
  co_return co_await std::move(news_call);
}

}  // namespace venlox::engine
