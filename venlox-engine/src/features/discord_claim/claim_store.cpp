/*
 * Keeps verified claim records in the discord_claim_record table and reads them back by group. A
 * received record enters through record_received, which verifies it first and stores it only if it
 * passes. Columns that do not belong to the record's operation are written as null and come back
 * as empty text or zero, so op has to be looked at before the other fields.
 */
#include "venlox/engine/discord_claim/claim_store.hpp"

#include "venlox/core/diag.hpp"

namespace venlox::engine::discord_claim {

namespace {

core::db::SqlValue claim_text_or_null(bool present, const std::string& text) {
  return present ? core::db::SqlValue(std::string_view(text)) : core::db::SqlValue(nullptr);
}

}  // namespace

core::CoreResult<std::int64_t> store_claim_record(core::db::Connection& db, std::string_view group_id,
                                                  const ClaimRecord& record) {
  const bool claim = record.op == ClaimOp::claim;
  // On a uniqueness conflict SQLite skips the insert without an error, so the row already stored
  // stays as it was.
  return db.execute(
      "INSERT OR IGNORE INTO discord_claim_record (id, group_id, poster_id, op, discord_user_id, kid, iat, target_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {std::string_view(record.id), group_id, std::string_view(record.poster_id), claim_op_name(record.op),
       claim_text_or_null(claim, record.discord_user_id), claim_text_or_null(claim, record.kid),
       claim ? core::db::SqlValue(record.iat) : core::db::SqlValue(nullptr),
       claim_text_or_null(!claim, record.target_id)});
}

// The query has no ORDER BY, so a caller that needs an order has to sort. An error on any row
// discards the rows gathered so far.
core::CoreResult<std::vector<ClaimRecord>> read_claim_records(core::db::Connection& db, std::string_view group_id) {
  auto statement = db.prepare(
      "SELECT id, poster_id, op, discord_user_id, kid, iat, target_id FROM discord_claim_record WHERE group_id = ?1",
      {group_id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<ClaimRecord> out;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // A step that succeeds with false marks the end of the rows; a failed step was handled above.
    if (!*row) return out;
    auto id = statement->text(0);
    auto poster = statement->text(1);
    auto op = statement->text(2);
    auto discord_user_id = statement->optional_text(3);
    auto kid = statement->optional_text(4);
    auto iat = statement->optional_integer(5);
    auto target = statement->optional_text(6);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!poster) return std::unexpected(std::move(poster.error()));
    if (!op) return std::unexpected(std::move(op.error()));
    if (!discord_user_id) return std::unexpected(std::move(discord_user_id.error()));
    if (!kid) return std::unexpected(std::move(kid.error()));
    if (!iat) return std::unexpected(std::move(iat.error()));
    if (!target) return std::unexpected(std::move(target.error()));
    const auto known = claim_op_from_name(*op);
    // One row with an unknown operation is left out instead of failing the whole group's read.
    if (!known) continue;
    out.push_back(ClaimRecord{.id = std::move(*id),
                              .poster_id = std::move(*poster),
                              .op = *known,
                              .discord_user_id = discord_user_id->value_or(""),
                              .kid = kid->value_or(""),
                              .iat = iat->value_or(0),
                              .target_id = target->value_or("")});
  }
}

// Returns nothing, so a caller cannot tell a stored record from a dropped one; both kinds of
// failure end in the log.
void record_received(core::db::Connection& db, const ClaimKeys& keys, std::string_view record_id,
                     std::string_view group_id, std::string_view poster_id, std::string_view json) {
  // The row's poster is the poster_id given here, and a claim's nonce is checked against that same
  // id.
  const auto record = verify_claim_record(keys, record_id, group_id, poster_id, json);
  if (!record) {
    core::diag_logf("[discord_claim] {}: record {} did not verify; dropped", group_id, record_id);
    return;
  }
  if (auto stored = store_claim_record(db, group_id, *record); !stored)
    core::diag_logf("[discord_claim] {}: record {} not stored: {}", group_id, record_id, stored.error().display());
}

}  // namespace venlox::engine::discord_claim
