/*
 * Remembers how far a history replay got and which files it found missing, as two entries in the
 * key-value store of the account database. A replay key built from source, group and channel names
 * both entries. The stored cursor is turned into an index in the ordered messages, from which the
 * replay goes on. Both entries are written in one transaction, so the cursor cannot move on
 * without its report.
 */
#include "venlox/engine/import/history_cursor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/schema.hpp"

namespace venlox::engine::import {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

namespace {

// Whether the message sorts before the cursor or equals it.
bool at_or_before(const HistoryOrderKey& message, const HistoryCursor& cursor) {
  // A negative time cast to unsigned would become a huge number and sort after the cursor, so it
  // is settled before the cast.
  if (message.timestamp_ms < 0) return true;
  const auto time = static_cast<std::uint64_t>(message.timestamp_ms);
  // The id decides between equal times. With the cursor at 1000 and "b", messages "a" and "b" at
  // 1000 count as done and "c" does not. Ids compare as text, so "10" comes before "9".
  if (time != cursor.timestamp_ms) return time < cursor.timestamp_ms;
  return message.id <= std::string_view(cursor.id);
}

// Runs `body` on the open account database under its lock.
template <class Body>
auto with_database(std::shared_ptr<core::AppState> state, Body body)
    -> asio::awaitable<decltype(body(std::declval<core::db::Connection&>()))> {
  // The connection is looked at after the lock is taken, since it can be closed while this waits.
  // The body runs without suspending, so the lock covers all of it.
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return body(*slot.connection);
}

}  // namespace

// The parts "s", "g" and "c" give "s:g:c", and the cursor is then stored under
// "import_history_cursor:s:g:c". Changing the form would leave stored progress unfound.
std::string history_replay_key(std::string_view source, std::string_view group_id, std::string_view channel_id) {
  return fmt::format("{}:{}:{}", source, group_id, channel_id);
}
std::string history_cursor_key(std::string_view replay_key) { return fmt::format("import_history_cursor:{}", replay_key); }
std::string history_missing_key(std::string_view replay_key) {
  return fmt::format("import_history_missing:{}", replay_key);
}

std::optional<HistoryCursor> parse_history_cursor(std::string_view text) {
  auto parts = parse_count_prefix(text);
  if (!parts) return std::nullopt;
  return HistoryCursor{.timestamp_ms = parts->first, .id = std::move(parts->second)};
}

std::string history_cursor_text(std::int64_t timestamp_ms, std::string_view id) {
  return fmt::format("{}:{}", timestamp_ms, id);
}

// Returns the index of the first message after the cursor: 0 without a cursor, the full length
// when all are done. The search is binary, so the messages must be sorted by time and then by id,
// as at_or_before compares them.
std::size_t history_cursor_position(std::span<const HistoryOrderKey> ordered, const std::optional<HistoryCursor>& cursor) {
  if (!cursor) return 0;
  const auto first_after = std::partition_point(ordered.begin(), ordered.end(),
                                                [&](const HistoryOrderKey& m) { return at_or_before(m, *cursor); });
  return static_cast<std::size_t>(first_after - ordered.begin());
}

// A text that cannot be read counts as an empty report, not as an error.
MissingReport parse_missing_report(std::string_view text) {
  return api::read_wire_text<MissingReport>(text).value_or(MissingReport{});
}

CoreResult<std::string> missing_report_text(const MissingReport& report) {
  auto text = api::to_wire_text(report);
  // A file name from the export that is not UTF-8.
  if (!text) return std::unexpected(CoreError::serialization(text.error().text()));
  return std::move(*text);
}

// Keeps the details of the first kMissingReportListed files and counts the others, which bounds
// the stored text. The total is the listed entries plus unlisted.
void add_missing_file(MissingReport& report, MissingFile file) {
  if (report.listed.size() < kMissingReportListed) {
    report.listed.push_back(std::move(file));
  } else {
    ++report.unlisted;
  }
}

// A missing entry and one that does not parse both give no cursor, which history_cursor_position
// takes as a start from the beginning.
asio::awaitable<CoreResult<std::optional<HistoryCursor>>> read_history_cursor(std::shared_ptr<core::AppState> state,
                                                                             std::string replay_key) {
  auto work = [&](core::db::Connection& db) -> CoreResult<std::optional<HistoryCursor>> {
    auto stored = core::db::kv_get(db, history_cursor_key(replay_key));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<HistoryCursor>{};
    return parse_history_cursor(**stored);
  };
  auto call = with_database(state, work);
  co_return co_await std::move(call);
}

asio::awaitable<CoreResult<MissingReport>> read_missing_report(std::shared_ptr<core::AppState> state,
                                                              std::string replay_key) {
  auto work = [&](core::db::Connection& db) -> CoreResult<MissingReport> {
    auto stored = core::db::kv_get(db, history_missing_key(replay_key));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return MissingReport{};
    return parse_missing_report(**stored);
  };
  auto call = with_database(state, work);
  co_return co_await std::move(call);
}

asio::awaitable<CoreResult<void>> write_history_progress(std::shared_ptr<core::AppState> state, std::string replay_key,
                                                         std::string cursor_text, MissingReport report) {
  // The text is made before the lock and the transaction, so a report that cannot be serialized
  // leaves the stored progress untouched.
  auto text = missing_report_text(report);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto work = [&](core::db::Connection& db) -> CoreResult<void> {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto written = [&]() -> CoreResult<void> {
      if (auto put = core::db::kv_put(db, history_cursor_key(replay_key), cursor_text); !put)
        return std::unexpected(std::move(put.error()));
      if (auto put = core::db::kv_put(db, history_missing_key(replay_key), *text); !put)
        return std::unexpected(std::move(put.error()));
      // The commit sits inside the lambda so that a failed COMMIT also leads to the ROLLBACK
      // below, whose own result is dropped to keep the first error.
      return db.exec("COMMIT");
    }();
    if (!written) (void)db.exec("ROLLBACK");
    return written;
  };
  auto call = with_database(state, work);
  co_return co_await std::move(call);
}

}  // namespace venlox::engine::import
