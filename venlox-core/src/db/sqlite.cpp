/*
 * Wraps SQLite handles in movable owners and turns failing result codes into CoreError values.
 * Prepared statements are on loan: prepare takes one from the idle list or compiles it and binds
 * its parameters, and the statement's destructor puts it back for the next use of the same text. A
 * borrowed statement points at the connection's heap state, so it has to be destroyed before the
 * connection closes. Blob reads share one retained handle, while each blob writer owns its own and
 * reports errors through the connection's database handle.
 */
#include "venlox/core/db/sqlite.hpp"

#include <utility>

#include <fmt/core.h>

#include "venlox/text/utf8.hpp"

namespace venlox::core::db {

namespace detail {
// The open handle and its cache of idle prepared statements, most recently used first.
// Kept on the heap so statements borrowed from it survive a move of the Connection.
struct ConnectionState {
  sqlite3* db = nullptr;
  std::size_t capacity = Connection::kDefaultStatementCache;
  // Holds only statements nobody is using; a borrowed one is absent until given back. The same SQL
  // can appear twice if two copies were on loan at once.
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;
  // The read handle `Connection::read_blob` keeps between reads of one cell.
  sqlite3_blob* kept_blob = nullptr;
  // Meaningful only while kept_blob is not null.
  BlobCell kept_cell;

  void release_kept_blob() {
    if (kept_blob != nullptr) sqlite3_blob_close(kept_blob);
    kept_blob = nullptr;
  }

  // Drops from the back, so the statement returned longest ago goes first: with capacity 2 and
  // three idle statements, one is finalized.
  void trim() {
    while (idle.size() > capacity) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }
  // Resetting ends the statement's execution, so an idle one holds no read open. SQLite keeps
  // bindings across a reset, hence the separate clearing, which also frees the copied text and
  // blobs.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (capacity == 0) {
      sqlite3_finalize(stmt);
      return;
    }
    idle.emplace_front(std::move(sql), stmt);
    trim();
  }
  // The blob handle and the idle statements go before the database: sqlite3_close_v2 keeps a
  // connection alive internally for as long as any of them remain.
  ~ConnectionState() {
    release_kept_blob();
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }
};
}  // namespace detail

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

}  // namespace

// With a handle present, the message is that of the latest call on it, so this has to run before
// any further SQLite call on that handle. The code rc matters only when db is null.
CoreError sqlite_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return CoreError::database(msg != nullptr ? msg : "unknown SQLite error");
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), sql_(std::move(o.sql_)), stmt_(std::exchange(o.stmt_, nullptr)) {}

// A moved-from statement has a null stmt_ and returns nothing, so each handle is given back once.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (owner_ != nullptr)
    owner_->give_back(std::move(sql_), stmt_);
  else
    sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy text and blobs during the call,
// so the caller's buffers may go away before the statement runs.
CoreResult<void> Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* t = std::get_if<std::string_view>(&value)) {
    rc = sqlite3_bind_text64(stmt_, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    const auto& b = std::get<Blob>(value).bytes;
    // SQLite binds NULL when the blob pointer is null, which an empty vector's data() may be; the
    // address of this byte with length 0 stores an empty blob instead.
    static const std::uint8_t empty = 0;
    rc = sqlite3_bind_blob64(stmt_, index, b.empty() ? &empty : b.data(), b.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

// The count must match exactly: three values for a query with two parameters fail before anything
// is bound. A parameter left unbound would otherwise read as NULL without an error.
CoreResult<void> Statement::bind_all(std::span<const SqlValue> values) {
  const int expected = parameter_count();
  if (static_cast<int>(values.size()) != expected)
    return std::unexpected(CoreError::database(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", values.size(), expected)));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bind(static_cast<int>(i) + 1, values[i]); !r) return r;
  }
  return {};
}

// True means a row is ready for the column readers, false that the statement has finished.
CoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

// Runs to completion and discards any rows. SQLite's change count belongs to the latest INSERT,
// UPDATE or DELETE on the connection, so after a SELECT the result is that of an earlier
// statement.
CoreResult<std::int64_t> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// Keeps SQLite from converting silently: an Integer cell read through text() is an error, not its
// digits. The type is taken before the value is fetched, since a fetch that converts leaves the
// reported type undefined.
CoreResult<void> Statement::check_column(int i, int expected_type, std::string_view expected) const {
  const int count = sqlite3_column_count(stmt_);
  if (i < 0 || i >= count) return std::unexpected(CoreError::database(fmt::format("Invalid column index: {}", i)));
  const int type = sqlite3_column_type(stmt_, i);
  if (type != expected_type) {
    const char* name = sqlite3_column_name(stmt_, i);
    return std::unexpected(CoreError::database(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                                           storage_class_name(type), i, name ? name : "", expected)));
  }
  return {};
}

CoreResult<std::string> Statement::text(int i) const {
  if (auto r = check_column(i, SQLITE_TEXT, "Text"); !r) return std::unexpected(r.error());
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The byte count is asked for after the text pointer, so it is the UTF-8 length; passing it
  // explicitly keeps embedded zero bytes.
  std::string s(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  if (!text::is_valid_utf8(s))
    return std::unexpected(CoreError::database(fmt::format("Conversion error from type Text at index: {}, invalid utf-8", i)));
  return s;
}

CoreResult<std::optional<std::string>> Statement::optional_text(int i) const {
  // Only a NULL in an existing column becomes nullopt; a bad index falls through to text(), which
  // reports it.
  if (i >= 0 && i < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  auto t = text(i);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

CoreResult<std::vector<std::uint8_t>> Statement::bytes(int i) const {
  if (auto r = check_column(i, SQLITE_BLOB, "Blob"); !r) return std::unexpected(r.error());
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty vector.
  return p == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(p, p + n);
}

CoreResult<std::optional<std::vector<std::uint8_t>>> Statement::optional_bytes(int i) const {
  if (i >= 0 && i < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  auto b = bytes(i);
  if (!b) return std::unexpected(b.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*b));
}

CoreResult<std::int64_t> Statement::integer(int i) const {
  if (auto r = check_column(i, SQLITE_INTEGER, "Integer"); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

CoreResult<std::optional<std::int64_t>> Statement::optional_integer(int i) const {
  if (i >= 0 && i < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  auto v = integer(i);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// Accepts 0 to 4294967295; -1 and 4294967296 are errors instead of wrapping in the cast.
CoreResult<std::uint32_t> Statement::u32(int i) const {
  auto v = integer(i);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > 0xFFFFFFFFLL)
    return std::unexpected(CoreError::database(fmt::format("Integral value out of range at index {}: {}", i, *v)));
  return static_cast<std::uint32_t>(*v);
}

CoreResult<bool> Statement::boolean(int i) const {
  auto v = integer(i);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Unlike the other readers this one checks nothing and takes SQLite's conversion: an integer 3
// reads as 3.0 and NULL as 0.0.
double Statement::real(int i) const { return sqlite3_column_double(stmt_, i); }

// ---- Connection ----

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because ConnectionState is complete only in this
// file. Move assignment destroys the target's previous state and so closes its database.
Connection::Connection(Connection&& o) noexcept = default;
Connection& Connection::operator=(Connection&& o) noexcept = default;
Connection::~Connection() = default;

// Null after close() or a move; most other methods dereference state_ and need an open connection.
sqlite3* Connection::raw() const { return state_ ? state_->db : nullptr; }
std::size_t Connection::statement_cache_capacity() const { return state_->capacity; }

CoreResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  auto state = std::make_unique<detail::ConnectionState>();
  const int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message, so the error is built
    // before the state's destructor closes it.
    CoreError e = sqlite_error(state->db, rc);
    return std::unexpected(std::move(e));
  }
  // With extended codes off, results arrive as primary codes, so comparisons with SQLITE_ABORT
  // also match its variants: 516 is reported as 4.
  sqlite3_extended_result_codes(state->db, 0);
  return Connection(std::move(state));
}

void Connection::close() { state_.reset(); }

// An open blob handle keeps a read transaction alive, so dropping it lets that end. Does nothing
// on a closed connection.
void Connection::release_kept_blob() {
  if (state_) state_->release_kept_blob();
}

namespace {
// Opens `cell` ("<schema>.<table>" names a table of an attached database); the handle is
// left for the caller to close even on failure, as the library may hand one back.
int open_blob(sqlite3* db, const BlobCell& cell, int writable, sqlite3_blob** blob) {
  // Splits at the first dot: "aux.files" gives schema "aux" and table "files", while "files" alone
  // is looked up in "main".
  const auto dot = cell.table.find('.');
  const std::string schema = dot == std::string::npos ? std::string("main") : cell.table.substr(0, dot);
  const std::string table = dot == std::string::npos ? cell.table : cell.table.substr(dot + 1);
  return sqlite3_blob_open(db, schema.c_str(), table.c_str(), cell.column.c_str(), cell.row, writable, blob);
}
}  // namespace

// Fills the whole of `into` or fails. Successive reads of one cell reuse the open handle, and any
// failure releases it, so the next call starts afresh.
CoreResult<void> Connection::read_blob(const BlobCell& cell, std::uint64_t offset, std::span<std::uint8_t> into) {
  auto& state = *state_;
  if (state.kept_blob != nullptr && !(state.kept_cell == cell)) state.release_kept_blob();
  // Twice at most: a kept handle whose row changed since answers SQLITE_ABORT once.
  for (int attempt = 0;; ++attempt) {
    if (state.kept_blob == nullptr) {
      const int rc = open_blob(state.db, cell, 0, &state.kept_blob);
      if (rc != SQLITE_OK) {
        // The message is copied before the release, because closing a handle may replace it.
        auto error = sqlite_error(state.db, rc);
        state.release_kept_blob();
        return std::unexpected(std::move(error));
      }
      state.kept_cell = cell;
    }
    const auto bytes = static_cast<std::uint64_t>(sqlite3_blob_bytes(state.kept_blob));
    // Testing the offset first keeps the unsigned subtraction from wrapping. For 10 bytes at
    // offset 8, two can be read, but four fail as 2 < 4. Passing also means both casts to int
    // below fit.
    if (bytes < offset || bytes - offset < into.size()) {
      state.release_kept_blob();
      return std::unexpected(CoreError::database("BLOB size mismatch"));
    }
    const int rc = sqlite3_blob_read(state.kept_blob, into.data(), static_cast<int>(into.size()), static_cast<int>(offset));
    if (rc == SQLITE_OK) return {};
    auto error = sqlite_error(state.db, rc);
    state.release_kept_blob();
    // After a first abort the loop opens the row as it now stands and checks the bounds again,
    // since its size may differ.
    if (rc != SQLITE_ABORT || attempt > 0) return std::unexpected(std::move(error));
  }
}

// The cell has to exist at its final size already, as incremental writes cannot grow or shrink a
// blob.
CoreResult<BlobWriter> Connection::open_blob_for_writing(const BlobCell& cell) {
  sqlite3_blob* blob = nullptr;
  const int rc = open_blob(state_->db, cell, 1, &blob);
  if (rc != SQLITE_OK) {
    auto error = sqlite_error(state_->db, rc);
    if (blob != nullptr) sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  return BlobWriter(state_->db, blob);
}

BlobWriter::BlobWriter(BlobWriter&& o) noexcept
    : db_(o.db_), blob_(std::exchange(o.blob_, nullptr)), row_changed_(o.row_changed_) {}

// An error from this close is lost; call close() first where the outcome of the writes matters.
BlobWriter::~BlobWriter() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

std::int64_t BlobWriter::size() const { return blob_ == nullptr ? 0 : sqlite3_blob_bytes(blob_); }

CoreResult<void> BlobWriter::write(std::int64_t offset, std::span<const std::uint8_t> bytes) {
  // A closed writer has size 0, so a non-empty write to it fails here. In an 8-byte cell at offset
  // 6, two bytes fit and three do not.
  if (offset < 0 || offset + static_cast<std::int64_t>(bytes.size()) > size())
    return std::unexpected(CoreError::database("BLOB size mismatch"));
  const int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
  if (rc == SQLITE_OK) return {};
  // A handle whose row was deleted or changed under it answers SQLITE_ABORT.
  row_changed_ = rc == SQLITE_ABORT;
  return std::unexpected(sqlite_error(db_, rc));
}

CoreResult<void> BlobWriter::close() {
  if (blob_ == nullptr) return {};
  // SQLite frees the handle even when closing reports an error, so the pointer is cleared first
  // and the destructor cannot close it again. A second close() succeeds without doing anything.
  const int rc = sqlite3_blob_close(std::exchange(blob_, nullptr));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(state_->db); }

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

// Runs several statements separated by semicolons and stops at the first failure; those before it
// keep their effect unless a transaction around them is rolled back. Bypasses the statement cache.
CoreResult<void> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(state_->db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied before being freed; freeing null is
    // allowed.
    std::string text = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(CoreError::database(std::move(text)));
  }
  return {};
}

CoreResult<Statement> Connection::prepare(std::string_view sql, std::span<const SqlValue> params) {
  sqlite3_stmt* stmt = nullptr;
  std::string key(sql);
  for (auto it = state_->idle.begin(); it != state_->idle.end(); ++it) {
    if (it->first == key) {
      stmt = it->second;
      // Taken out of the list while on loan, so two callers running the same SQL never share one
      // cursor or its bindings.
      state_->idle.erase(it);
      break;
    }
  }
  if (stmt == nullptr) {
    const int rc = sqlite3_prepare_v3(state_->db, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(state_->db, rc));
    // Text with only whitespace or comments compiles successfully to no statement.
    if (stmt == nullptr) return std::unexpected(CoreError::database("empty SQL statement"));
  }
  // Wrapped before binding, so that a failed bind still returns the compiled statement to the
  // cache through the destructor.
  Statement s(state_.get(), std::move(key), stmt);
  if (auto r = s.bind_all(params); !r) return std::unexpected(r.error());
  return s;
}

CoreResult<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
  auto s = prepare(sql, params);
  if (!s) return std::unexpected(s.error());
  return s->execute();
}

CoreResult<std::optional<std::string>> Connection::query_optional_text(std::string_view sql,
                                                                       std::initializer_list<SqlValue> params) {
  auto s = prepare(sql, params);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // No row gives nullopt, but a NULL in the first column is an error from text(). Rows after the
  // first are never stepped to.
  if (!*row) return std::nullopt;
  auto t = s->text(0);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

CoreResult<std::optional<std::int64_t>> Connection::query_optional_integer(std::string_view sql,
                                                                           std::initializer_list<SqlValue> params) {
  auto s = prepare(sql, params);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto v = s->integer(0);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// A capacity of 0 finalizes every idle statement now, and borrowed ones as they come back.
void Connection::set_statement_cache_capacity(std::size_t capacity) {
  state_->capacity = capacity;
  state_->trim();
}

CoreResult<void> Connection::busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(state_->db, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(state_->db, rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }

}  // namespace venlox::core::db
