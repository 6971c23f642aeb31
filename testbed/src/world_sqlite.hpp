#pragma once
// SQLite as the world database uses it: one connection, its statements prepared once and kept
// by their text, text and integer parameters, text columns. Every failure is a text that
// starts "Database error: " and carries the library's own words.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace venlox::testbed {

using SqliteValue = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class SqliteDb {
 public:
  // Read-write, made when missing; a link at the path is refused, not followed.
  static std::expected<SqliteDb, std::string> open(const std::filesystem::path& file);

  SqliteDb(SqliteDb&& other) noexcept { *this = std::move(other); }
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb() { close(); }

  // Statements without parameters, one after another.
  std::expected<void, std::string> exec(const std::string& sql);
  // One statement with its parameters, run to its end.
  std::expected<void, std::string> execute(std::string_view sql, std::initializer_list<SqliteValue> values);

  // The rows of a query, one at a time; the statement is reset when they go.
  class Rows {
   public:
    Rows(Rows&& other) noexcept : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}
    Rows& operator=(Rows&&) = delete;
    ~Rows();
    // True while a row is ready.
    std::expected<bool, std::string> step();
    std::expected<std::string, std::string> text(int column) const;
    // None for NULL.
    std::expected<std::optional<std::string>, std::string> optional_text(int column) const;

   private:
    friend class SqliteDb;
    Rows(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    sqlite3* db_;
    sqlite3_stmt* statement_;
  };
  std::expected<Rows, std::string> query(std::string_view sql);

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  void close();
  std::expected<sqlite3_stmt*, std::string> prepared(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// DIR/world.db opened as the world store opens it: owner-only, WAL, every commit flushed,
// the world's tables made when missing. Other kept records add tables of their own.
std::expected<SqliteDb, std::string> open_world_db(const std::filesystem::path& file);

}  // namespace venlox::testbed
