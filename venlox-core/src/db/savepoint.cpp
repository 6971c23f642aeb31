/*
 * Guards a group of database changes with a named SQLite savepoint that is rolled back unless
 * committed. A non-null db_ marks the savepoint as this object's to close; a successful commit, a
 * rollback or a move clears it, and the destructor then does nothing.
 */
#include "venlox/core/db/savepoint.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"

namespace venlox::core::db {

namespace {

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  // A leading digit is refused: "_2" passes, "2a" does not.
  return !(name.front() >= '0' && name.front() <= '9');
}

}  // namespace

CoreResult<Savepoint> Savepoint::begin(Connection& db, std::string_view name) {
  // The name is spliced into the statement, so only identifiers are accepted.
  if (!is_plain_identifier(name)) return std::unexpected(CoreError::database(fmt::format("invalid savepoint name {:?}", name)));
  if (auto opened = db.exec(fmt::format("SAVEPOINT {}", name)); !opened) return std::unexpected(opened.error());
  return Savepoint(db, std::string(name));
}

// Without clearing the source, the temporary in begin would roll back the new savepoint as it is
// destroyed.
Savepoint::Savepoint(Savepoint&& other) noexcept : db_(other.db_), name_(std::move(other.name_)) { other.db_ = nullptr; }

Savepoint::~Savepoint() { rollback(); }

CoreResult<void> Savepoint::commit() {
  if (db_ == nullptr) return {};
  // If the release fails, db_ stays set and the destructor still rolls back.
  if (auto released = db_->exec(fmt::format("RELEASE {}", name_)); !released) return released;
  db_ = nullptr;
  return {};
}

void Savepoint::rollback() {
  if (db_ == nullptr) return;
  Connection& db = *db_;
  // Cleared before the statement runs, so a failed rollback is logged once and not tried again.
  db_ = nullptr;
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then closes it.
  if (auto undone = db.exec(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_)); !undone)
    diag_logf("[db] savepoint {} could not be rolled back: {}", name_, undone.error().display());
}

}  // namespace venlox::core::db
