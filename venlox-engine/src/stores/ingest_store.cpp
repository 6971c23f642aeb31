#include "venlox/engine/stores/ingest_store.hpp"

#include <array>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"

namespace venlox::engine::stores {

namespace {

bool row_exists(core::db::Connection& db, std::string_view sql, std::string_view id) {
  auto found = db.query_optional_integer(sql, {id});
  return found && found->has_value();
}

int crockford_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

bool message_already_opened(core::db::Connection& db, std::string_view message_id) {
  auto opened = message_store::message_opened(db, message_id);
  return opened && *opened;
}

bool is_known_envelope(core::db::Connection& db, std::string_view envelope_id) {
  return row_exists(db, "SELECT 1 FROM known_envelope WHERE id = ?1", envelope_id);
}

crypto::Bytes envelope_digest(crypto::ByteView mls_message) { return crypto::hash(crypto::HashAlg::Sha256, mls_message); }

std::optional<std::string> envelope_with_digest(core::db::Connection& db, crypto::ByteView digest) {
  auto first = db.query_optional_text(
      "SELECT envelope_id FROM envelope_digest WHERE substr(digest, 1, 8) = substr(?1, 1, 8) AND digest = ?1",
      {core::db::Blob{digest}});
  if (!first) return std::nullopt;
  return *first;
}

void add_envelope_digest(core::db::Connection& db, crypto::ByteView digest, std::string_view envelope_id) {
  auto added = db.execute("INSERT INTO envelope_digest (digest, envelope_id, recorded_at) VALUES (?1, ?2, datetime('now'))",
                          {core::db::Blob{digest}, envelope_id});
  if (!added)
    core::diag_logf("[ingest] could not remember the bytes of envelope {}: {}", envelope_id, added.error().display());
}

void remember_envelope_digest(core::db::Connection& db, crypto::ByteView digest, std::string_view envelope_id) {
  // The first envelope of these bytes is the one kept (the table has no key that refuses a
  // second row).
  if (!envelope_with_digest(db, digest)) add_envelope_digest(db, digest, envelope_id);
}

std::string_view pending_change_kind(const PendingChange& change) {
  static constexpr std::array<std::string_view, 3> kKinds{"edit", "redact", "tombstone"};
  return kKinds[change.index()];
}

std::optional<std::uint64_t> ulid_millis(std::string_view id) {
  if (id.size() != 26) return std::nullopt;
  std::uint64_t millis = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int v = crockford_value(id[i]);
    if (v < 0) return std::nullopt;
    // The first ten characters hold 50 bits, of which the top two are zero in a valid ULID.
    if (i < 10) millis = (millis << 5) | static_cast<std::uint64_t>(v);
  }
  if (millis >> 48) return std::nullopt;
  return millis;
}

void record_pending_change(core::db::Connection& db, std::string_view envelope_id, std::string_view target_id,
                           std::string_view conversation_id, const PendingChange& change, std::int64_t seq) {
  const auto change_ms = ulid_millis(envelope_id);
  const auto target_ms = ulid_millis(target_id);
  if (!change_ms || !target_ms) return;
  // A change cannot target a message sent well after it; such a target id is made up.
  if (*target_ms > *change_ms + 600000) return;
  const std::string_view kind = pending_change_kind(change);
  core::db::SqlValue actor = nullptr;
  core::db::SqlValue content = nullptr;
  if (const auto* edit = std::get_if<EditChange>(&change)) {
    if (edit->content.size() > kPendingEditMaxBytes) return;
    actor = std::string_view(edit->actor_id);
    content = std::string_view(edit->content);
  } else if (const auto* redact = std::get_if<RedactChange>(&change)) {
    actor = std::string_view(redact->actor_id);
  }
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO pending_message_change\n"
      "         (envelope_id, target_id, conversation_id, kind, actor_id, content, seq)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {envelope_id, target_id, conversation_id, kind, actor, content, seq});
  if (!inserted) {
    core::diag_logf("[pending-change] could not record {} {}: {}", kind, envelope_id, inserted.error().display());
    return;
  }
  if (const auto* edit = std::get_if<EditChange>(&change)) {
    (void)db.execute(
        "DELETE FROM pending_message_change\n"
        "             WHERE target_id = ?1 AND conversation_id = ?2 AND kind = 'edit' AND actor_id = ?3\n"
        "               AND envelope_id != (\n"
        "                   SELECT envelope_id FROM pending_message_change\n"
        "                   WHERE target_id = ?1 AND conversation_id = ?2 AND kind = 'edit' AND actor_id = ?3\n"
        "                   ORDER BY seq DESC, envelope_id DESC LIMIT 1)",
        {target_id, conversation_id, std::string_view(edit->actor_id)});
  }
  std::int64_t rows = 0;
  std::int64_t edit_bytes = 0;
  {
    auto measure = db.prepare(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN kind = 'edit' THEN length(CAST(content AS BLOB)) END), 0)\n"
        "             FROM pending_message_change WHERE conversation_id = ?1",
        {conversation_id});
    if (!measure) return;
    auto row = measure->step();
    if (!row || !*row) return;
    auto count = measure->integer(0);
    auto bytes = measure->integer(1);
    if (!count || !bytes) return;
    rows = *count;
    edit_bytes = *bytes;
  }
  if (rows > kPendingChangesPerConversation) {
    (void)db.execute(
        "DELETE FROM pending_message_change WHERE conversation_id = ?1 AND envelope_id NOT IN (\n"
        "                 SELECT envelope_id FROM pending_message_change WHERE conversation_id = ?1\n"
        "                 ORDER BY (kind = 'edit'), recorded_at DESC, seq DESC, envelope_id DESC LIMIT ?2)",
        {conversation_id, kPendingChangesPerConversation});
  }
  if (edit_bytes > kPendingEditBytesPerConversation) {
    (void)db.execute(
        "DELETE FROM pending_message_change WHERE envelope_id IN (\n"
        "                 SELECT envelope_id FROM (\n"
        "                     SELECT envelope_id,\n"
        "                            SUM(length(CAST(content AS BLOB))) OVER (\n"
        "                                ORDER BY recorded_at DESC, seq DESC, envelope_id DESC\n"
        "                                ROWS UNBOUNDED PRECEDING) AS kept\n"
        "                     FROM pending_message_change WHERE conversation_id = ?1 AND kind = 'edit')\n"
        "                 WHERE kept > ?2)",
        {conversation_id, kPendingEditBytesPerConversation});
  }
}

std::string_view loss_reason_text(LossReason reason) {
  switch (reason) {
    case LossReason::stranded: return "stranded";
    case LossReason::failed: return "failed";
    case LossReason::lineage: return "lineage";
  }
  return "failed";
}

void write_loss_placeholder(core::db::Connection& db, std::string_view conversation_id, std::string_view message_id,
                            std::string_view sender_id, std::string_view sent_at, LossReason reason) {
  auto written = message_store::insert_placeholder(db, message_store::NewPlaceholder{.id = message_id,
                                                                                    .conversation_id = conversation_id,
                                                                                    .sender_id = sender_id,
                                                                                    .sent_at = sent_at,
                                                                                    .loss = loss_reason_text(reason)});
  if (!written) core::diag_logf("[loss] could not write placeholder for {}: {}", message_id, written.error().display());
}

std::string_view open_reason_text(OpenReason reason) {
  static constexpr std::array<std::string_view, 23> kTexts{
      "no local group",   "local group unreadable", "malformed bytes",
      "not a protocol message", "foreign lineage", "group id mismatch",
      "secret reuse",     "too distant in the past", "generation too far in the future",
      "wrong epoch",      "no past epoch data",     "AEAD failure",
      "malformed content", "unknown sender",        "own-sender ratchet",
      "invalid signature", "evicted",               "wrong wire format",
      "storage error",    "not an application message", "own envelope",
      "unclassified grovekit error", "refused"};
  const auto i = static_cast<std::size_t>(reason);
  return i < kTexts.size() ? kTexts[i] : kTexts[static_cast<std::size_t>(OpenReason::unclassified)];
}

std::string open_failure_text(const OpenFailure& failure) {
  std::string out(open_reason_text(failure.reason));
  const auto& m = failure.message_at;
  const auto& g = failure.group_at;
  if (m && g)
    out += fmt::format(" (message at ({}, {}), group at ({}, {}))", m->generation, m->epoch, g->generation, g->epoch);
  else if (m)
    out += fmt::format(" (message at ({}, {}))", m->generation, m->epoch);
  else if (g)
    out += fmt::format(" (group at ({}, {}))", g->generation, g->epoch);
  return out;
}

}  // namespace venlox::engine::stores
