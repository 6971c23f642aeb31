#include "venlox/core/db/large_rows.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"

namespace venlox::core::db {

namespace {

// SQLCipher answers PRAGMA page_size itself, as text; SQLite's own pragmas answer integers.
// The library's conversion reads either.
CoreResult<std::int64_t> pragma_value(Connection& db, std::string_view name) {
  auto st = db.prepare(fmt::format("PRAGMA {}", name));
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CoreError::database(fmt::format("PRAGMA {} answered nothing", name)));
  return static_cast<std::int64_t>(sqlite3_column_int64(st->raw(), 0));
}

// The page count a cache_size value stands for: negative values are KiB of pages.
std::int64_t cache_pages(std::int64_t cache_size, std::int64_t page_size) {
  if (cache_size >= 0) return cache_size;
  return -cache_size * 1024 / page_size;
}

}  // namespace

CoreResult<RowCacheRoom> RowCacheRoom::make(Connection& db, std::string_view schema, std::uint64_t bytes) {
  auto page_size = pragma_value(db, fmt::format("{}.page_size", schema));
  if (!page_size) return std::unexpected(page_size.error());
  auto previous = pragma_value(db, fmt::format("{}.cache_size", schema));
  if (!previous) return std::unexpected(previous.error());
  if (*page_size <= 0) return std::unexpected(CoreError::database(fmt::format("page size {} is not one", *page_size)));
  const auto size = static_cast<std::uint64_t>(*page_size);
  // Overflow pages carry a few bytes of chaining each; an eighth more covers them and the
  // pages of the table and its index that the insert touches.
  const auto row_pages = static_cast<std::int64_t>((bytes + size - 1) / size);
  const std::int64_t pages = cache_pages(*previous, *page_size) + row_pages + row_pages / 8 + 64;
  if (auto set = db.exec(fmt::format("PRAGMA {}.cache_size = {}", schema, pages)); !set)
    return std::unexpected(set.error());
  return RowCacheRoom(db, schema, *previous, pages);
}

RowCacheRoom::RowCacheRoom(RowCacheRoom&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      schema_(std::move(other.schema_)),
      previous_(other.previous_),
      pages_(other.pages_) {}

RowCacheRoom::~RowCacheRoom() {
  if (!db_) return;
  if (auto set = db_->exec(fmt::format("PRAGMA {}.cache_size = {}", schema_, previous_)); !set)
    diag_logf("[db] the page cache could not be set back to {}: {}", previous_, set.error().display());
  // Shrinking the limit keeps the clean pages until they are needed; the row's are let go now.
  sqlite3_db_release_memory(db_->raw());
}

CoreResult<CheapRemoval> CheapRemoval::make(Connection& db, std::string_view schema) {
  auto previous = pragma_value(db, fmt::format("{}.secure_delete", schema));
  if (!previous) return std::unexpected(previous.error());
  if (auto set = db.exec(fmt::format("PRAGMA {}.secure_delete = FAST", schema)); !set)
    return std::unexpected(set.error());
  return CheapRemoval(db, schema, *previous);
}

CheapRemoval::CheapRemoval(CheapRemoval&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), schema_(std::move(other.schema_)), previous_(other.previous_) {}

CheapRemoval::~CheapRemoval() {
  if (!db_) return;
  // The pragma reads "2" as a plain true, so the fast setting is put back by its name.
  const std::string_view value = previous_ == 2 ? "FAST" : previous_ != 0 ? "ON" : "OFF";
  if (auto set = db_->exec(fmt::format("PRAGMA {}.secure_delete = {}", schema_, value)); !set)
    diag_logf("[db] secure delete could not be set back to {}: {}", previous_, set.error().display());
}

}  // namespace venlox::core::db
