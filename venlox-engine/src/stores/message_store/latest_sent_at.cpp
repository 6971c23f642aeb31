
/*
 * Finds the newest message time of each listed conversation, working in batches. For every batch
 * it writes one statement whose VALUES rows match the ids bound to it, and the rows that come back
 * are merged into a single map. An error in any batch ends the call and drops what was gathered so
 * far.
 */
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "venlox/engine/stores/message_store/latest_sent_at.hpp"

namespace venlox::engine::message_store {

namespace {

// "(?1), (?2), ..., (?n)": numbered from 1 in every statement.
std::string placeholder_rows(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += fmt::format("{}(?{})", i == 1 ? "" : ", ", i);
  return out;
}

}  // namespace

// A conversation without messages gets no entry, because its MAX is NULL and the outer WHERE
// removes it. Deleted messages count too, as nothing here filters on deleted_at. An empty id list
// skips the loop, so VALUES is never written without rows.
core::CoreResult<std::map<std::string, std::string>> latest_sent_at_by_conversation(
    core::db::Connection& db, const std::vector<std::string>& conversation_ids) {
  std::map<std::string, std::string> out;
  for (std::size_t start = 0; start < conversation_ids.size(); start += kLatestSentAtBatch) {
    // The last batch may be short: with a batch size of 2 and 5 ids, n is 2, 2 and then 1.
    const std::size_t n = std::min(kLatestSentAtBatch, conversation_ids.size() - start);
    std::vector<core::db::SqlValue> params;
    params.reserve(n);
    for (std::size_t i = start; i < start + n; ++i) params.emplace_back(std::string_view(conversation_ids[i]));
    // One index probe per id (the greatest entry of the conversation's (conversation_id,
    // sent_at) range) instead of a walk over every message of the listed conversations.
    const std::string sql = fmt::format(
        "WITH asked(id) AS (VALUES {}) SELECT id, latest FROM (SELECT id, "
        "(SELECT MAX(sent_at) FROM message WHERE conversation_id = asked.id) AS latest FROM asked) "
        "WHERE latest IS NOT NULL",
        placeholder_rows(n));
    auto statement = db.prepare(sql, std::span<const core::db::SqlValue>(params));
    if (!statement) return std::unexpected(std::move(statement.error()));
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = statement->text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto sent_at = statement->text(1);
      if (!sent_at) return std::unexpected(std::move(sent_at.error()));
      out[std::move(*id)] = std::move(*sent_at);
    }
  }
  return out;
}

}  // namespace venlox::engine::message_store
