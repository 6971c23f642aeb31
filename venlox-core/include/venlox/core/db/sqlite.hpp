#pragma once
// A thin layer over the SQLCipher C API: connections with a bounded prepared-statement
// cache, parameter binding, row cursors and typed column reads. Every failure is a
// CoreError::database carrying the library's text (or this layer's own for type errors).
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "venlox/core/error.hpp"

namespace venlox::core::db {

// One statement parameter. Text and blob values are copied into the statement when bound.
struct Blob {
  std::span<const std::uint8_t> bytes;
};
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view, Blob>;

// The database error made from a connection's last failure ("<message>").
CoreError sqlite_error(sqlite3* db, int rc);

namespace detail {
struct ConnectionState;
}
class Connection;

// A prepared statement borrowed from a connection's cache, reset and returned on drop.
// Step through its rows with step(); read the current row with the typed reads below.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* raw() const { return stmt_; }
  int parameter_count() const;

  CoreResult<void> bind(int index, const SqlValue& value);
  // Binds every value in order from index 1; the count must equal the parameter count.
  CoreResult<void> bind_all(std::span<const SqlValue> values);

  // Steps once: true when a row is ready, false when the statement is done.
  CoreResult<bool> step();
  // Steps until done; the number of rows the statement changed.
  CoreResult<std::int64_t> execute();

  // Typed reads of column `i` of the current row.
  CoreResult<std::string> text(int i) const;
  CoreResult<std::optional<std::string>> optional_text(int i) const;
  CoreResult<std::vector<std::uint8_t>> bytes(int i) const;
  CoreResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(int i) const;
  CoreResult<std::int64_t> integer(int i) const;
  CoreResult<std::optional<std::int64_t>> optional_integer(int i) const;
  CoreResult<std::uint32_t> u32(int i) const;
  CoreResult<bool> boolean(int i) const;
  // Column `i` as a number, whatever its stored type (a computed rank, say): SQLite's own
  // conversion, never a failure.
  double real(int i) const;

 private:
  friend class Connection;
  Statement(detail::ConnectionState* owner, std::string sql, sqlite3_stmt* stmt) : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}
  CoreResult<void> check_column(int i, int expected_type, std::string_view expected) const;

  detail::ConnectionState* owner_ = nullptr;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Flags of every connection the program opens: read-write, created when missing, URI
// names allowed, and without SQLite's own mutex (one connection is used by one thread at
// a time; the database slot's lock sees to that). A symbolic link at the path is refused
// rather than followed to whatever it names.
inline constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// One blob cell of the main database: a table's column in one row.
struct BlobCell {
  std::string table;
  std::string column;
  std::int64_t row = 0;
  bool operator==(const BlobCell&) const = default;
};

// A blob cell open for writing in place, closed with its holder. Writes land inside the
// cell's present size, which only an UPDATE (or the row's insert) can change.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&& o) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  BlobWriter(const BlobWriter&) = delete;
  ~BlobWriter();

  std::int64_t size() const;
  // Writes `bytes` at `offset` ("BLOB size mismatch" when they do not fit). A cell whose row
  // was deleted or changed since it was opened refuses, and row_changed() then says so.
  CoreResult<void> write(std::int64_t offset, std::span<const std::uint8_t> bytes);
  bool row_changed() const { return row_changed_; }
  // Closes the handle now, with the library's answer; closing an already closed one is fine.
  CoreResult<void> close();

 private:
  friend class Connection;
  BlobWriter(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}

  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
  bool row_changed_ = false;
};

class Connection {
 public:
  static constexpr std::size_t kDefaultStatementCache = 16;

  static CoreResult<Connection> open(const std::filesystem::path& path, int flags = kOpenFlags);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const;

  // Runs a batch of statements without parameters.
  CoreResult<void> exec(const std::string& sql);
  // A prepared statement from the cache (or newly prepared), with `params` bound.
  CoreResult<Statement> prepare(std::string_view sql, std::span<const SqlValue> params = {});
  CoreResult<Statement> prepare(std::string_view sql, std::initializer_list<SqlValue> params) {
    return prepare(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }
  // prepare + run to the end; the number of changed rows.
  CoreResult<std::int64_t> execute(std::string_view sql, std::initializer_list<SqlValue> params = {});

  // Column 0 of the first row; none when there is no row.
  CoreResult<std::optional<std::string>> query_optional_text(std::string_view sql,
                                                             std::initializer_list<SqlValue> params = {});
  CoreResult<std::optional<std::int64_t>> query_optional_integer(std::string_view sql,
                                                                 std::initializer_list<SqlValue> params = {});

  // Evicts cached statements down to `capacity` and keeps at most that many from now on.
  void set_statement_cache_capacity(std::size_t capacity);
  std::size_t statement_cache_capacity() const;
  CoreResult<void> busy_timeout(int milliseconds);
  std::int64_t last_insert_rowid() const;
  // The rows this connection has changed since it opened (its own writes only).
  std::int64_t total_changes() const;
  // True while a transaction (or savepoint) is open on this connection.
  bool in_transaction() const;

  // Reads exactly `into.size()` bytes of one blob cell from `offset` ("BLOB size mismatch"
  // when the blob is shorter) through a read-only handle kept open for the next read of the
  // same cell. A fresh handle finds its offset by walking the row's overflow pages from the
  // start, which reads every page before it once the row lies on reused pages, so a file
  // read in pieces through fresh handles costs the square of its size. A handle that
  // expired (its row changed) is opened again. The kept handle holds a read transaction
  // open: release it when the reads end. A "<schema>.<table>" is one of an attached file.
  CoreResult<void> read_blob(const BlobCell& cell, std::uint64_t offset, std::span<std::uint8_t> into);
  // Closes the kept blob handle, if any.
  void release_kept_blob();
  // Opens one blob cell for writing in place ("<schema>.<table>" as for read_blob).
  CoreResult<BlobWriter> open_blob_for_writing(const BlobCell& cell);

  // Closes the connection now (finalising cached statements); a closed connection is empty.
  void close();

 private:
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);

  std::unique_ptr<detail::ConnectionState> state_;
};

}  // namespace venlox::core::db
