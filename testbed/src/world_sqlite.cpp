/*
 * Runs SQL over one SQLite connection and keeps each prepared statement in a map under its exact
 * text. execute and query both take their statement from prepared and wrap it in a Rows, whose
 * destructor resets it for the next use. Two live Rows of the same SQL would share one cursor, so
 * the first has to go before the second starts. Rows borrow the connection and the statement, and
 * must be gone before the SqliteDb closes or is assigned over.
 */
#include "world_sqlite.hpp"

#include <fmt/format.h>

namespace venlox::testbed {

namespace {

std::string sqlite_failure(sqlite3* db) { return std::string("Database error: ") + sqlite3_errmsg(db); }

}  // namespace

std::expected<SqliteDb, std::string> SqliteDb::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  SqliteDb opened(db);  // closed again on failure: a failed open still hands back a handle
  if (rc != SQLITE_OK) {
    // A null handle means SQLite could not allocate one, so the words come from the code alone.
    // The text is copied before opened closes the handle.
    return std::unexpected(db ? sqlite_failure(db) : std::string("Database error: ") + sqlite3_errstr(rc));
  }
  return opened;
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    // Statements belong to their connection, so both move together. The move constructor comes
    // through here too, with a null handle and an empty map, where close does nothing.
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::exchange(other.statements_, {});
  }
  return *this;
}

void SqliteDb::close() {
  // Finalized first, because sqlite3_close_v2 keeps a connection alive while statements on it
  // remain.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::expected<void, std::string> SqliteDb::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = std::string("Database error: ") + (message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::expected<sqlite3_stmt*, std::string> SqliteDb::prepared(std::string_view sql) {
  if (auto kept = statements_.find(sql); kept != statements_.end()) return kept->second;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_failure(db_));
  }
  // Blank or comment-only text compiles without an error to a null statement, which must not enter
  // the map.
  if (!statement) return std::unexpected(std::string("Database error: empty SQL statement"));
  statements_.emplace(std::string(sql), statement);
  return statement;
}

std::expected<void, std::string> SqliteDb::execute(std::string_view sql, std::initializer_list<SqliteValue> values) {
  auto statement = prepared(sql);
  if (!statement) return std::unexpected(statement.error());
  // Made before the first bind, so an early return still resets the statement and clears what was
  // bound.
  Rows rows(db_, *statement);
  int index = 0;
  for (const SqliteValue& value : values) {
    // SQLite counts parameters from 1. A value too many fails its bind; a parameter without a
    // value runs as NULL.
    ++index;
    const int rc = std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) return sqlite3_bind_null(*statement, index);
          else if constexpr (std::is_same_v<V, std::int64_t>) return sqlite3_bind_int64(*statement, index, v);
          else return sqlite3_bind_text(*statement, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        value);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db_));
  }
  for (;;) {
    auto row = rows.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<SqliteDb::Rows, std::string> SqliteDb::query(std::string_view sql) {
  auto statement = prepared(sql);
  if (!statement) return std::unexpected(statement.error());
  return Rows(db_, *statement);
}

SqliteDb::Rows::~Rows() {
  if (!statement_) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::expected<bool, std::string> SqliteDb::Rows::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_failure(db_));
}

std::expected<std::string, std::string> SqliteDb::Rows::text(int column) const {
  // Checked first, because sqlite3_column_text would turn an integer 7 into the text "7" instead
  // of failing.
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) {
    return std::unexpected(fmt::format("Database error: column {} is not text", column));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::expected<std::optional<std::string>, std::string> SqliteDb::Rows::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

}  // namespace venlox::testbed
