/*
 * Writes message receipts to the local database, with the user's preference as gate: both writers
 * ask send_read_receipts_enabled first and write nothing when it says no. record_receipt hands a
 * database error back to its caller, while owe_delivered_receipt returns nothing and logs its
 * failures.
 */
#include "venlox/engine/stores/receipts_owed.hpp"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/core/db/receipt_owed.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"

namespace venlox::engine::stores {

// Receipts count as on unless the preferences hold an explicit boolean false. A failed query, no
// row, text that is not a JSON object, and a missing or non-boolean field all give true.
bool send_read_receipts_enabled(core::db::Connection& db) {
  auto prefs = db.query_optional_text("SELECT preferences FROM preferences LIMIT 1");
  if (!prefs) {
    core::diag_logf("[receipts] preferences unreadable, receipts stay on: {}", prefs.error().display());
    return true;
  }
  if (!*prefs) return true;
  // The false argument turns parse exceptions off, so malformed text comes back as a discarded
  // value, tested next.
  const auto json = nlohmann::json::parse(**prefs, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return true;
  const auto it = json.find("send_read_receipts");
  if (it == json.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

core::CoreResult<void> record_receipt(core::db::Connection& db, std::string_view message_id, std::string_view reader_id,
                                      std::string_view kind, std::string_view at, bool takes_receipts) {
  // A skipped receipt returns success, so callers cannot tell it from a stored one.
  if (!takes_receipts || !send_read_receipts_enabled(db)) return {};
  auto recorded = db.execute(
      "INSERT OR IGNORE INTO message_receipt (message_id, reader_id, kind, at) VALUES (?1, ?2, ?3, ?4)",
      {message_id, reader_id, kind, at});
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

void owe_delivered_receipt(core::db::Connection& db, std::string_view conversation_id, std::string_view message_id) {
  if (!send_read_receipts_enabled(db)) return;
  // Taken once, so a retried insert carries the same time as the first attempt.
  const std::string at = mls::to_rfc3339(std::chrono::system_clock::now());
  auto insert = [&] {
    return db.execute(
        "INSERT OR IGNORE INTO receipt_owed (conversation_id, message_id, kind, at) "
        "VALUES (?1, ?2, 'delivered', ?3)",
        {conversation_id, message_id, std::string_view(at)});
  };
  // Any failure of the first insert, whatever its cause, leads to ensuring the table and then
  // exactly one more try.
  if (insert()) return;
  if (auto made = core::db::ensure_receipt_owed_table(db, at); !made) {
    core::diag_logf("[receipts] delivered receipt for {} not recorded: {}", conversation_id, made.error().display());
    return;
  }
  if (auto again = insert(); !again)
    core::diag_logf("[receipts] delivered receipt for {} not recorded: {}", conversation_id, again.error().display());
}

}  // namespace venlox::engine::stores
