/*
 * Keeps, per device and conversation, the read position that still has to be acknowledged, as JSON
 * rows in the kv table. Rows are written by upsert_owed_cursor, read in batches to travel with a
 * catch-up request, and deleted once the answer reports that cursors advanced. A row that is not
 * cleared stays for a later request, so a failure costs a repeat and not a lost position. The
 * coroutine overloads fetch the device id and take the database lock before they call the plain
 * ones.
 */
#include "venlox/engine/messages/owed_cursors.hpp"

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"

namespace venlox::engine::messages {

namespace {

constexpr char kUnitSeparator = '\x1F';

}  // namespace

std::string owed_cursor_prefix(std::string_view device_id) {
  // The closing separator keeps one device's prefix from matching another whose id merely starts
  // the same, such as "ab" and "abc".
  return fmt::format("cursor_owed{}{}{}", kUnitSeparator, device_id, kUnitSeparator);
}

std::string owed_cursor_key(std::string_view device_id, std::string_view conversation_id) {
  return owed_cursor_prefix(device_id) + std::string(conversation_id);
}

core::CoreResult<void> upsert_owed_cursor(core::db::Connection& db, std::string_view device_id,
                                          std::string_view conversation_id, std::int64_t seq, std::string_view at) {
  const std::string key = owed_cursor_key(device_id, conversation_id);
  // A stored position does not move backwards: with 12 stored, 9 or 12 changes nothing, and 15
  // replaces both seq and at. A value that is not JSON, or has no seq, is replaced whatever the
  // new number is, since coalesce turns the null comparison into 1.
  auto written = db.execute(
      "INSERT INTO kv (key, value) VALUES (?1, json_object('seq', ?2, 'at', ?3)) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value "
      "WHERE CASE WHEN json_valid(kv.value) THEN coalesce(json_extract(kv.value, '$.seq') < ?2, 1) ELSE 1 END",
      {std::string_view(key), seq, at});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::vector<core::CursorAdvance> read_owed_cursors(core::db::Connection& db, std::string_view device_id) {
  std::vector<core::CursorAdvance> out;
  const std::string prefix = owed_cursor_prefix(device_id);
  // A value that is not JSON at all reads as a row without its members (skipped below)
  // rather than failing the statement for every row.
  auto stmt = db.prepare(
      "SELECT substr(key, length(?1) + 1), "
      "CASE WHEN json_valid(value) THEN json_extract(value, '$.seq') END, "
      "CASE WHEN json_valid(value) THEN json_extract(value, '$.at') END\n"
      "         FROM kv WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key LIMIT ?2",
      {std::string_view(prefix), kOwedCursorsPerRequest});
  if (!stmt) {
    core::diag_logf("[watermark] owed cursors unreadable, carried next time: {}", stmt.error().display());
    return {};
  }
  while (true) {
    auto row = stmt->step();
    if (!row) {
      core::diag_logf("[watermark] owed cursors unreadable, carried next time: {}", row.error().display());
      // An error while stepping discards the rows gathered so far as well, so the result is either
      // a complete batch or empty.
      return {};
    }
    if (!*row) break;
    auto conversation_id = stmt->text(0);
    auto seq = stmt->integer(1);
    auto at = stmt->text(2);
    // One malformed row must not stop every other conversation's acknowledgement for good.
    if (!conversation_id || !seq || !at) {
      const core::CoreError& why = !conversation_id ? conversation_id.error() : !seq ? seq.error() : at.error();
      core::diag_logf("[watermark] owed cursor {} unreadable, skipped: {}",
                      conversation_id ? *conversation_id : std::string("?"), why.display());
      continue;
    }
    out.push_back(core::CursorAdvance{.conversation_id = std::move(*conversation_id),
                                      .device_id = std::string(device_id),
                                      .last_seq = *seq,
                                      .last_fetched_at = std::move(*at)});
  }
  return out;
}

core::asio::awaitable<std::vector<core::CursorAdvance>> read_owed_cursors(std::shared_ptr<core::AppState> state) {
  auto device_call = state->ds().device_id.get();
  std::optional<std::string> device_id = co_await std::move(device_call);
  // No device id, like no open connection below, means there is nothing to send, not an error.
  if (!device_id) co_return std::vector<core::CursorAdvance>{};
  auto& slot = *state->db();
  // The lock is held to the end of the coroutine, and the connection is tested after it is taken
  // because it may have gone away during the wait.
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::vector<core::CursorAdvance>{};
  co_return read_owed_cursors(*slot.connection, *device_id);
}

void clear_acknowledged_cursors(core::db::Connection& db, std::string_view device_id,
                                std::optional<std::uint32_t> advanced, const std::vector<core::CursorAdvance>& sent) {
  if (!advanced || *advanced == 0) return;
  for (const auto& entry : sent) {
    const std::string key = owed_cursor_key(device_id, entry.conversation_id);
    // The row may have moved on while the request was under way. If 20 was sent and 25 is stored
    // by now, the comparison keeps the row, so 25 is still sent later.
    auto deleted = db.execute("DELETE FROM kv WHERE key = ?1 AND json_extract(value, '$.seq') <= ?2",
                              {std::string_view(key), entry.last_seq});
    if (!deleted) {
      core::diag_logf("[watermark] acknowledged cursors not cleared (sent again): {}", deleted.error().display());
      // Stops at the first failure; this row and the ones after it remain and are sent again.
      return;
    }
  }
}

core::asio::awaitable<void> clear_acknowledged_cursors(std::shared_ptr<core::AppState> state,
                                                       std::optional<std::uint32_t> advanced,
                                                       std::vector<core::CursorAdvance> sent) {
  // Tested here as well, so that an answer without progress costs neither a device id read nor a
  // wait for the lock.
  if (!advanced || *advanced == 0) co_return;
  auto device_call = state->ds().device_id.get();
  std::optional<std::string> device_id = co_await std::move(device_call);
  if (!device_id) co_return;
  auto& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  clear_acknowledged_cursors(*slot.connection, *device_id, advanced, sent);
}

// Fills in just the identity part of a catch-up request; the caller sets what it wants to receive.
// A missing user is an error, while a missing device id is passed on as absent.
core::asio::awaitable<core::CoreResult<core::CatchUpRequest>> catch_up_request_context(
    std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto device_call = state->ds().device_id.get();
  std::optional<std::string> device_id = co_await std::move(device_call);
  co_return core::CatchUpRequest{.conversation_id = std::move(conversation_id),
                                 .user_id = std::move(*user_id),
                                 .device_id = std::move(device_id)};
}

// Takes from an answer the fields the sender needs before sealing; the group id is handled
// separately by pre_seal_catch_up.
CatchUpSummary pre_seal_catch_up_step(const core::CatchUpResponse& answer) {
  return CatchUpSummary{.membership_version = answer.membership_version,
                        .dm = answer.dm,
                        .authorized = answer.authorized,
                        .kind = answer.kind,
                        .blocked = answer.blocked};
}

}  // namespace venlox::engine::messages
