#include "venlox/engine/attachments/queued_rows.hpp"

#include <algorithm>

#include "venlox/core/db/sqlite.hpp"
#include "engine_common.hpp"

namespace venlox::engine::attachments {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

namespace {

CoreResult<std::size_t> read_blob_range(core::db::Connection& db, std::int64_t row_id, std::uint64_t offset,
                                        std::span<std::uint8_t> into) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db.raw(), "main", "outbox_attachment", "data", row_id, 0, &blob);
  if (rc != SQLITE_OK) {
    auto error = core::db::sqlite_error(db.raw(), rc);
    if (blob) sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  const auto now_bytes = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob));
  if (now_bytes < offset + into.size()) {
    sqlite3_blob_close(blob);
    return std::unexpected(CoreError::database("BLOB size mismatch"));
  }
  rc = sqlite3_blob_read(blob, into.data(), static_cast<int>(into.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) {
    auto error = core::db::sqlite_error(db.raw(), rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  sqlite3_blob_close(blob);  // a read-only handle has nothing left to lose
  return into.size();
}

}  // namespace

asio::awaitable<CoreResult<std::size_t>> read_attachment_piece(std::shared_ptr<core::AppState> state,
                                                               std::string message_id, std::int64_t index,
                                                               std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto& db = *slot.connection;
  std::int64_t row_id = 0;
  std::int64_t length = 0;
  {
    auto st = db.prepare(
        "SELECT rowid, length(data) FROM outbox_attachment WHERE message_id = ?1 AND link_preview = 0\n"
        "         ORDER BY position LIMIT 1 OFFSET ?2",
        {std::string_view(message_id), index});
    if (!st) co_return std::unexpected(std::move(st.error()));
    auto has = st->step();
    if (!has) co_return std::unexpected(std::move(has.error()));
    if (!*has) co_return std::unexpected(CoreError::database("Query returned no rows"));
    auto id = st->integer(0);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto len = st->optional_integer(1);
    if (!len) co_return std::unexpected(std::move(len.error()));
    row_id = *id;
    length = len->value_or(0);
  }
  if (length < 0 || offset >= static_cast<std::uint64_t>(length)) co_return std::size_t{0};
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length) - offset, buffer.size()));
  co_return read_blob_range(db, row_id, offset, buffer.first(n));
}

}  // namespace venlox::engine::attachments
