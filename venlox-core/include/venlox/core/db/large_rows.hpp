#pragma once
// What writing and removing one large row (an attachment's bytes) needs from a connection.
//
// A row written in one transaction goes through the cipher once, at its commit, but only
// while every page it dirties stays in the page cache: a page spilled early is encrypted,
// read back and decrypted for the next write into it, and encrypted again. `RowCacheRoom`
// raises the cache for the life of one such write and gives the memory back afterwards.
//
// `CheapRemoval` lets a DELETE in one database of the connection free a large row's pages
// without the secure delete's overwrite, which writes every freed page through the cipher
// once more. The freed pages then hold only ciphertext under the database key until the
// upkeep's reclaim or a later write takes them; the setting that database had comes back
// when the guard goes.
#include <cstdint>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

class [[nodiscard]] RowCacheRoom {
 public:
  // The cache of the database `schema` of `db` (each attached file has its own) raised by
  // enough pages to hold `bytes` besides what it holds already.
  static CoreResult<RowCacheRoom> make(Connection& db, std::string_view schema, std::uint64_t bytes);

  RowCacheRoom(RowCacheRoom&& other) noexcept;
  RowCacheRoom& operator=(RowCacheRoom&&) = delete;
  ~RowCacheRoom();

  std::int64_t pages() const { return pages_; }

 private:
  RowCacheRoom(Connection& db, std::string_view schema, std::int64_t previous, std::int64_t pages)
      : db_(&db), schema_(schema), previous_(previous), pages_(pages) {}

  Connection* db_ = nullptr;
  std::string schema_;
  std::int64_t previous_ = 0;  // the cache_size value to put back (negative: KiB, positive: pages)
  std::int64_t pages_ = 0;
};

class [[nodiscard]] CheapRemoval {
 public:
  static CoreResult<CheapRemoval> make(Connection& db, std::string_view schema);

  CheapRemoval(CheapRemoval&& other) noexcept;
  CheapRemoval& operator=(CheapRemoval&&) = delete;
  ~CheapRemoval();

 private:
  CheapRemoval(Connection& db, std::string_view schema, std::int64_t previous)
      : db_(&db), schema_(schema), previous_(previous) {}

  Connection* db_ = nullptr;
  std::string schema_;
  std::int64_t previous_ = 0;  // PRAGMA secure_delete's value: 0 off, 1 on, 2 fast
};

}  // namespace venlox::core::db
