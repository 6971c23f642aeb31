#include "venlox/engine/stores/undecryptable_rows.hpp"

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::engine::stores {

namespace {

constexpr std::string_view kNeverReached = "its epoch was never reached on this device";

core::db::SqlValue optional_value(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return std::string_view(*v);
}

void keep_reason(core::db::Connection& db, std::string_view message_id, const std::optional<OpenFailure>& failure) {
  const std::string text = failure ? open_failure_text(*failure) : std::string(kNeverReached);
  const auto group_at = failure ? failure->group_at : std::nullopt;
  core::db::SqlValue generation = nullptr;
  core::db::SqlValue epoch = nullptr;
  if (group_at) {
    generation = group_at->generation;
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
  auto written = db.execute(
      "INSERT OR IGNORE INTO message\n"
      "         (id, conversation_id, sender_id, ciphertext, content, reply_to_id, sent_at, undecryptable)\n"
      "         VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7)",
      {std::string_view(p.message_id), std::string_view(p.conversation_id), std::string_view(p.sender_id),
       core::db::Blob{p.sealed}, optional_value(p.reply_to_id), std::string_view(p.sent_at),
       loss_reason_text(p.loss)});
  if (!written) {
    core::diag_logf("[loss] could not write placeholder for {}: {}", p.message_id, written.error().display());
    return;
  }
  if (*written == 0) {
    // A placeholder an earlier build wrote without its bytes gains them; any other row of the
    // id (a readable message, another conversation's row) is left alone.
    auto filled = db.execute(
        "UPDATE message SET ciphertext = ?2, reply_to_id = COALESCE(reply_to_id, ?3)\n"
        "  WHERE id = ?1 AND conversation_id = ?4 AND undecryptable IS NOT NULL AND length(ciphertext) = 0",
        {std::string_view(p.message_id), core::db::Blob{p.sealed}, optional_value(p.reply_to_id),
         std::string_view(p.conversation_id)});
    if (!filled || *filled == 0) return;
  }
  keep_reason(db, p.message_id, p.failure);
}

std::vector<ReopenCandidate> reopen_candidates(core::db::Connection& db, std::string_view conversation_id) {
  std::vector<ReopenCandidate> out;
  auto stmt = db.prepare(
      "SELECT m.id, m.sender_id, m.sent_at, m.reply_to_id, m.ciphertext, r.group_generation, r.group_epoch\n"
      "  FROM undecryptable_reason r JOIN message m ON m.id = r.message_id\n"
      "  WHERE m.conversation_id = ?1 AND m.undecryptable IS NOT NULL AND length(m.ciphertext) > 0\n"
      "  ORDER BY m.sent_at, m.id",
      {conversation_id});
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->text(0);
    auto sender = stmt->text(1);
    auto sent_at = stmt->text(2);
    auto reply_to = stmt->optional_text(3);
    auto sealed = stmt->bytes(4);
    auto generation = stmt->optional_integer(5);
    auto epoch = stmt->optional_integer(6);
    if (!id || !sender || !sent_at || !reply_to || !sealed || !generation || !epoch) continue;
    ReopenCandidate c{*id, std::string(conversation_id), *sender, *sent_at, *reply_to,
                      crypto::Bytes(sealed->begin(), sealed->end()), std::nullopt};
    if (*generation && *epoch && **epoch >= 0)
      c.tried_at = MlsPosition{**generation, static_cast<std::uint64_t>(**epoch)};
    out.push_back(std::move(c));
  }
  return out;
}

void record_reopen_failure(core::db::Connection& db, std::string_view message_id, const OpenFailure& failure) {
  keep_reason(db, message_id, failure);
}

std::optional<std::string> undecryptable_reason(core::db::Connection& db, std::string_view message_id) {
  auto reason = db.query_optional_text("SELECT reason FROM undecryptable_reason WHERE message_id = ?1", {message_id});
  if (!reason) return std::nullopt;
  return *reason;
}

void forget_undecryptable_reason(core::db::Connection& db, std::string_view message_id) {
  (void)db.execute("DELETE FROM undecryptable_reason WHERE message_id = ?1", {message_id});
}

void forget_sealed_bytes(core::db::Connection& db, std::string_view message_id) {
  auto dropped = db.execute("UPDATE message SET ciphertext = X'' WHERE id = ?1 AND undecryptable IS NOT NULL", {message_id});
  if (!dropped) core::diag_logf("[loss] could not drop the sealed bytes of {}: {}", message_id, dropped.error().display());
}

std::int64_t bound_placeholders(core::db::Connection& db, std::string_view conversation_id) {
  auto bound = [&]() -> core::CoreResult<std::int64_t> {
    auto savepoint = core::db::Savepoint::begin(db, "placeholder_bound");
    if (!savepoint) return std::unexpected(savepoint.error());
    std::vector<std::string> ids;
    {
      auto dropped = db.prepare(
          "DELETE FROM message WHERE id IN (\n"
          "  SELECT id FROM message WHERE conversation_id = ?1 AND undecryptable IS NOT NULL\n"
          "  ORDER BY sent_at DESC, id DESC LIMIT -1 OFFSET ?2)\n"
          "RETURNING id",
          {conversation_id, kPlaceholdersKept});
      if (!dropped) return std::unexpected(dropped.error());
      for (;;) {
        auto row = dropped->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = dropped->text(0);
        if (!id) return std::unexpected(id.error());
        ids.push_back(std::move(*id));
      }
    }
    for (const auto& id : ids) {
      if (auto r = db.execute("DELETE FROM undecryptable_reason WHERE message_id = ?1", {std::string_view(id)}); !r)
        return std::unexpected(r.error());
    }
    if (auto r = savepoint->commit(); !r) return std::unexpected(r.error());
    return static_cast<std::int64_t>(ids.size());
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
