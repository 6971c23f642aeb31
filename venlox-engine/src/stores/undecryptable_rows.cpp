/*
 * Keeps placeholder rows for messages that did not open, each with a reason in
 * undecryptable_reason, so that they can be tried again later. write_kept_placeholder stores the
 * row and its reason, reopen_candidates reads the rows back for another attempt, and
 * record_reopen_failure replaces the reason when that attempt fails. The forget functions drop the
 * reason or the sealed bytes separately, and bound_placeholders limits how many rows a
 * conversation holds. Except in bound_placeholders, the placeholder and its reason are written by
 * separate statements with no savepoint here around them.
 */
#include "venlox/engine/stores/undecryptable_rows.hpp"

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"

namespace venlox::engine::stores {

namespace {

constexpr std::string_view kNeverReached = "its epoch was never reached on this device";

// Holds one reason per message: a later call overwrites the text and both position columns.
// Without a failure the text is kNeverReached and the position is null; a failure without a
// position also stores nulls, which clears one kept earlier.
void keep_reason(core::db::Connection& db, std::string_view message_id, const std::optional<OpenFailure>& failure) {
  const std::string text = failure ? open_failure_text(*failure) : std::string(kNeverReached);
  const auto group_at = failure ? failure->group_at : std::nullopt;
  core::db::SqlValue generation = nullptr;
  core::db::SqlValue epoch = nullptr;
  if (group_at) {
    generation = group_at->generation;
    // The column value is a signed 64-bit integer, so an epoch above 2^63-1 turns negative here;
    // reopen_candidates ignores negative epochs.
    epoch = static_cast<std::int64_t>(group_at->epoch);
  }
  auto kept = db.execute(
      "INSERT INTO undecryptable_reason (message_id, reason, group_generation, group_epoch) VALUES (?1, ?2, ?3, ?4)\n"
      "  ON CONFLICT(message_id) DO UPDATE SET reason = excluded.reason,\n"
      "    group_generation = excluded.group_generation, group_epoch = excluded.group_epoch",
      {message_id, std::string_view(text), generation, epoch});
  if (!kept) core::diag_logf("[loss] could not keep why {} did not open: {}", message_id, kept.error().display());
}

}  // namespace

void write_kept_placeholder(core::db::Connection& db, const KeptPlaceholder& p) {
  const message_store::NewPlaceholder row{.id = p.message_id,
                                          .conversation_id = p.conversation_id,
                                          .sender_id = p.sender_id,
                                          .sent_at = p.sent_at,
                                          .loss = loss_reason_text(p.loss),
                                          .sealed = p.sealed,
                                          .reply_to_id = p.reply_to_id};
  auto written = message_store::insert_placeholder(db, row);
  if (!written) {
    core::diag_logf("[loss] could not write placeholder for {}: {}", p.message_id, written.error().display());
    return;
  }
  // Zero means that no new row was inserted, so the fill below is tried on the existing one.
  if (*written == 0) {
    // A placeholder an earlier build wrote without its bytes gains them; any other row of the
    // id (a readable message, another conversation's row) is left alone.
    auto filled = message_store::fill_placeholder_bytes(db, row);
    // Leaving here keeps a reason from being attached to a row that was neither inserted nor
    // filled, such as a message that is already readable.
    if (!filled || *filled == 0) return;
  }
  keep_reason(db, p.message_id, p.failure);
}

// A failed query gives the same empty list as a conversation with nothing to reopen, and is not
// logged.
std::vector<ReopenCandidate> reopen_candidates(core::db::Connection& db, std::string_view conversation_id) {
  std::vector<ReopenCandidate> out;
  auto rows = message_store::kept_placeholders(db, conversation_id);
  if (!rows) return out;
  for (auto& row : *rows) {
    ReopenCandidate c{std::move(row.id), std::string(conversation_id), std::move(row.sender_id), std::move(row.sent_at),
                      std::move(row.reply_to_id), crypto::Bytes(row.sealed.begin(), row.sealed.end()), std::nullopt};
    // tried_at is set only when generation and epoch are both present and the epoch is not
    // negative. A row with generation 2 and a null epoch, for instance, is still a candidate, but
    // with no known position.
    if (row.group_generation && row.group_epoch && *row.group_epoch >= 0)
      c.tried_at = MlsPosition{*row.group_generation, static_cast<std::uint64_t>(*row.group_epoch)};
    out.push_back(std::move(c));
  }
  return out;
}

void record_reopen_failure(core::db::Connection& db, std::string_view message_id, const OpenFailure& failure) {
  keep_reason(db, message_id, failure);
}

// Empty both when no reason is stored and when the query fails.
std::optional<std::string> undecryptable_reason(core::db::Connection& db, std::string_view message_id) {
  auto reason = db.query_optional_text("SELECT reason FROM undecryptable_reason WHERE message_id = ?1", {message_id});
  if (!reason) return std::nullopt;
  return *reason;
}

void forget_undecryptable_reason(core::db::Connection& db, std::string_view message_id) {
  (void)db.execute("DELETE FROM undecryptable_reason WHERE message_id = ?1", {message_id});
}

void forget_sealed_bytes(core::db::Connection& db, std::string_view message_id) {
  auto dropped = message_store::drop_placeholder_bytes(db, message_id);
  if (!dropped) core::diag_logf("[loss] could not drop the sealed bytes of {}: {}", message_id, dropped.error().display());
}

// Returns how many placeholders were dropped, or 0 after a logged failure. Rows and reasons go
// under one savepoint, so that a reason is not left behind for a deleted placeholder.
std::int64_t bound_placeholders(core::db::Connection& db, std::string_view conversation_id) {
  auto bound = [&]() -> core::CoreResult<std::int64_t> {
    auto savepoint = core::db::Savepoint::begin(db, "placeholder_bound");
    if (!savepoint) return std::unexpected(savepoint.error());
    // The deletion yields the ids it removed, and these drive the reason cleanup, so it has to
    // come first.
    auto ids = message_store::delete_placeholders_past(db, conversation_id, kPlaceholdersKept);
    if (!ids) return std::unexpected(ids.error());
    for (const auto& id : *ids) {
      if (auto r = db.execute("DELETE FROM undecryptable_reason WHERE message_id = ?1", {std::string_view(id)}); !r)
        return std::unexpected(r.error());
    }
    // Every error return above leaves before this commit, so a partial cleanup is never committed
    // or counted.
    if (auto r = savepoint->commit(); !r) return std::unexpected(r.error());
    return static_cast<std::int64_t>(ids->size());
  };
  auto dropped = bound();
  if (!dropped) {
    core::diag_logf("[loss] {}: could not bound the placeholders: {}", conversation_id, dropped.error().display());
    return 0;
  }
  if (*dropped != 0)
    core::diag_logf("[loss] {}: dropped the {} oldest placeholder(s) past the {} a conversation keeps", conversation_id,
                    *dropped, kPlaceholdersKept);
  return *dropped;
}

}  // namespace venlox::engine::stores
