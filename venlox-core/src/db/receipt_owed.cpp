/*
 * Brings the receipt_owed table to its current shape, creating it when absent and rebuilding it
 * when it lacks the `at` column. The shape is read first, and a table already current is left
 * without a write. Otherwise the conversion runs inside a savepoint, so that a failure partway can
 * be undone as a whole.
 */
#include "venlox/core/db/receipt_owed.hpp"

#include <string>

namespace venlox::core::db {

namespace {

// The key lets one message owe both a 'delivered' and a 'read' receipt in a conversation, but each
// kind only once.
constexpr std::string_view kCreateReceiptOwed =
    "CREATE TABLE IF NOT EXISTS receipt_owed (\n"
    "  conversation_id TEXT NOT NULL,\n"
    "  message_id TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('delivered', 'read')),\n"
    "  at TEXT NOT NULL,\n"
    "  PRIMARY KEY (conversation_id, kind, message_id)\n"
    ") WITHOUT ROWID";

CoreResult<void> convert(Connection& db, ReceiptOwedShape shape, std::string_view now_text) {
  if (shape == ReceiptOwedShape::prerelease) {
    // The old table must give up its name first, or CREATE TABLE IF NOT EXISTS would find it and
    // do nothing.
    if (auto r = db.exec("ALTER TABLE receipt_owed RENAME TO receipt_owed_prerelease"); !r) return r;
  }
  if (auto r = db.exec(std::string(kCreateReceiptOwed)); !r) return r;
  if (shape == ReceiptOwedShape::prerelease) {
    // A row whose read_at is NULL takes now_text, since `at` may not be NULL. Rows that break a
    // constraint of the new table are skipped and go when the old one is dropped.
    auto copied = db.execute(
        "INSERT OR IGNORE INTO receipt_owed (conversation_id, message_id, kind, at) "
        "SELECT conversation_id, message_id, kind, COALESCE(read_at, ?1) "
        "FROM receipt_owed_prerelease",
        {now_text});
    if (!copied) return std::unexpected(copied.error());
    if (auto r = db.exec("DROP TABLE receipt_owed_prerelease"); !r) return r;
  }
  return {};
}

}  // namespace

CoreResult<ReceiptOwedShape> receipt_owed_shape(Connection& db) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('receipt_owed')");
  if (!stmt) return std::unexpected(stmt.error());
  bool any = false;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    any = true;
    auto name = stmt->text(0);
    if (!name) return std::unexpected(name.error());
    if (*name == "at") return ReceiptOwedShape::current;
  }
  return any ? ReceiptOwedShape::prerelease : ReceiptOwedShape::absent;
}

CoreResult<void> ensure_receipt_owed_table(Connection& db, std::string_view now_text) {
  auto shape = receipt_owed_shape(db);
  if (!shape) return std::unexpected(shape.error());
  if (*shape == ReceiptOwedShape::current) return {};
  if (auto r = db.exec("SAVEPOINT receipt_owed_ddl"); !r) return r;
  if (auto r = convert(db, *shape, now_text); !r) {
    (void)db.exec("ROLLBACK TO receipt_owed_ddl; RELEASE receipt_owed_ddl");
    // The caller gets the conversion's error, whatever became of the rollback.
    return r;
  }
  return db.exec("RELEASE receipt_owed_ddl");
}

}  // namespace venlox::core::db
