/*
 * Brings new envelopes of a channel or a direct conversation into the local database and returns
 * the messages that became news for the user. Both entry points take a mark from the news counter,
 * run the guarded ingest, then collect the entries numbered from that mark on. Collecting takes
 * those entries off the shared list and reduces them to the newest unread message of each scope.
 * The shared state is the channel map and the news list, each under its own mutex, and the offline
 * flag.
 */
#include "venlox/engine/messages/ingest_commands.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "venlox/core/server/directory.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"

namespace venlox::engine::messages {

namespace asio = boost::asio;

namespace {

// SQLite allows 999 parameters; two are the conversation and the user.
constexpr std::size_t kNewsIdsPerQuery = 498;

// Success clears the offline flag and a transient error sets it. Other errors leave it unchanged,
// since they do not tell whether the service can be reached.
void note_reachability(core::AppState& state, const core::CoreResult<void>& outcome) {
  if (outcome)
    state.ds_offline().store(false);
  else if (core::is_transient_error(outcome.error()))
    state.ds_offline().store(true);
}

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
  // The whole map is dropped once it has outgrown the limit. An entry can therefore vanish at any
  // time, and callers must cope with a miss.
  if (ingest.channel_conversations.size() > core::kChannelMapEntries) ingest.channel_conversations.clear();
  ingest.channel_conversations[channel_id] = conversation_id;
}

// Parameters are taken by value because the coroutine can suspend on the lock and must own what it
// reads afterwards. The guard is held until the read has finished.
asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> news_of(std::shared_ptr<core::AppState> state,
                                                                               std::string conversation_id,
                                                                               std::string user_id,
                                                                               std::uint64_t noted) {
  auto guard = co_await state->db()->mutex.lock();
  // Checked only once the lock is held, because the connection may have changed during the wait.
  if (!state->db()->connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return read_conversation_news(*state, *state->db()->connection, conversation_id, user_id, noted);
}

}  // namespace

// The mark must be taken before the ingest starts. With the counter at 7 it is 8, so an entry
// numbered 7 stays on the list and one numbered 8 is collected.
std::uint64_t note_news_change(core::AppState& state) {
  auto& ingest = ingest_slots(state);
  std::lock_guard lock(ingest.news_mutex);
  return ingest.news_change + 1;
}

// The caller must hold the database lock, as news_of does. The news mutex is taken inside it and
// released before the first query.
core::CoreResult<std::vector<core::db::MessageRecord>> read_conversation_news(core::AppState& state,
                                                                              core::db::Connection& db,
                                                                              const std::string& conversation_id,
                                                                              const std::string& user_id,
                                                                              std::uint64_t noted) {
  std::map<std::string, std::vector<std::string>> scopes;
  {
    auto& ingest = ingest_slots(state);
    std::lock_guard lock(ingest.news_mutex);
    // Picks and removes in one pass under the lock, so two concurrent readers cannot report the
    // same entry. Entries of other conversations or from before the mark stay.
    std::erase_if(ingest.news, [&](const core::NewsEntry& e) {
      if (e.conversation_id != conversation_id || e.change < noted) return false;
      scopes[e.scope_key].push_back(e.message_id);
      return true;
    });
  }
  std::vector<std::pair<std::string, std::string>> found;  // (sent_at, id)
  for (const auto& [scope, ids] : scopes) {
    std::optional<std::pair<std::string, std::string>> best;
    // 1000 ids run as three queries of 498, 498 and 4.
    for (std::size_t start = 0; start < ids.size(); start += kNewsIdsPerQuery) {
      const std::size_t n = std::min(kNewsIdsPerQuery, ids.size() - start);
      std::string placeholders;
      // Numbering starts at ?3 because ?1 is the scope and ?2 the user; two ids give "?3, ?4".
      for (std::size_t i = 0; i < n; ++i) placeholders += fmt::format("{}?{}", i ? ", " : "", i + 3);
      // Without a read cursor every candidate counts as unread. Otherwise time and id are compared
      // together: with the cursor at (T, "b"), a message (T, "c") is unread and (T, "a") is not.
      const std::string sql = fmt::format(
          "SELECT m.sent_at, m.id\n"
          "                 FROM message m\n"
          "                 LEFT JOIN read_cursor c ON c.conversation_id = m.conversation_id\n"
          "                 WHERE m.conversation_id = ?1\n"
          "                   AND m.sender_id != ?2\n"
          "                   AND m.deleted_at IS NULL\n"
          "                   AND m.undecryptable IS NULL\n"
          "                   AND m.origin_source_id IS NULL\n"
          "                   AND m.id IN ({})\n"
          "                   AND (\n"
          "                         c.conversation_id IS NULL\n"
          "                         OR (m.sent_at, m.id) > (c.last_read_at, c.last_read_message_id)\n"
          "                       )\n"
          "                 ORDER BY m.sent_at DESC, m.id DESC\n"
          "                 LIMIT 1",
          placeholders);
      std::vector<core::db::SqlValue> params{std::string_view(scope), std::string_view(user_id)};
      for (std::size_t i = 0; i < n; ++i) params.push_back(std::string_view(ids[start + i]));
      auto stmt = db.prepare(sql, params);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      // No row means that nothing in this batch is still news, for example because it was read,
      // deleted or sent by the user.
      if (!*row) continue;
      auto sent_at = stmt->text(0);
      auto id = stmt->text(1);
      if (!sent_at) return std::unexpected(sent_at.error());
      if (!id) return std::unexpected(id.error());
      std::pair candidate(std::move(*sent_at), std::move(*id));
      // Each batch yields only its own newest row, so the batches are compared here, by time and
      // then by id as in the query.
      if (!best || *best < candidate) best = std::move(candidate);
    }
    if (best) found.push_back(std::move(*best));
  }
  // Newest first across scopes; the records are returned in this order.
  std::sort(found.begin(), found.end(), std::greater<>());
  std::vector<core::db::MessageRecord> out;
  for (const auto& [sent_at, id] : found) {
    auto stmt = db.prepare(fmt::format("SELECT {}\n                     FROM message WHERE id = ?1",
                                       core::db::kMessageColumns),
                           {std::string_view(id)});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    auto record = core::db::message_from_row(*stmt);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_channel_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string channel_id) {
  const std::uint64_t noted = note_news_change(*state);
  auto conversation = mapped_channel(*state, channel_id);
  if (!conversation) {
    auto read_call = mls::fetch_catch_up(state, channel_id, false, false, false);
    auto read = co_await std::move(read_call);
    if (!read) {
      // Only the failure is noted here. After a successful read, the outcome of the ingest below
      // decides the flag.
      note_reachability(*state, std::unexpected(read.error()));
      co_return std::unexpected(std::move(read.error()));
    }
    // A refused channel gives an empty list, not an error, and is not mapped, so the next call
    // asks again.
    if (!read->authorized) co_return std::vector<core::db::MessageRecord>{};
    // A channel without a group id serves as its own conversation id.
    conversation = read->mls_group_id.empty() ? channel_id : mls::parse_mls_group_id(read->mls_group_id).conversation_id;
    map_channel(*state, channel_id, *conversation);
  }
  auto ingest_call = ingest_conversation_guarded(state, *conversation, user_id, IngestContext{});
  auto ingested = co_await std::move(ingest_call);
  note_reachability(*state, ingested);
  if (!ingested) co_return std::unexpected(std::move(ingested.error()));
  // The map lock is not held across the ingest, so the entry may have been replaced or cleared
  // meanwhile. If it is gone, the result is empty although the ingest succeeded.
  auto again = mapped_channel(*state, channel_id);
  if (!again) co_return std::vector<core::db::MessageRecord>{};
  auto news_call = news_of(state, *again, user_id, noted);
  co_return co_await std::move(news_call);
}

// The channel id is itself the conversation id here, so neither the map nor a catch-up read is
// needed.
asio::awaitable<core::CoreResult<std::vector<core::db::MessageRecord>>> ingest_dm_envelopes(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string dm_channel_id) {
  const std::uint64_t noted = note_news_change(*state);
  // Pinning the account keys of the direct conversation's members belongs to the key
  // verification side, which this build does not have: nothing is pinned here.
  auto ingest_call = ingest_conversation_guarded(state, dm_channel_id, user_id, IngestContext{});
  auto ingested = co_await std::move(ingest_call);
  note_reachability(*state, ingested);
  if (!ingested) co_return std::unexpected(std::move(ingested.error()));
  auto news_call = news_of(state, dm_channel_id, user_id, noted);
  co_return co_await std::move(news_call);
}

}  // namespace venlox::engine::messages
