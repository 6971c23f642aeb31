/*
 * Reads a queued attachment out of the outbox database piece by piece. Each read takes the
 * connection's lock, finds the row again and copies bytes from the given offset, so other users of
 * the connection can run between pieces. The caller advances the offset until a read gives zero,
 * then calls end_attachment_reads to release the blob the connection keeps.
 */
#include "venlox/engine/attachments/queued_rows.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/core/db/outbox_store.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "engine_common.hpp"

namespace venlox::engine::attachments {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

asio::awaitable<CoreResult<std::size_t>> read_attachment_piece(std::shared_ptr<core::AppState> state,
                                                               std::string message_id, std::int64_t index,
                                                               std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto& slot = *state->db();
  // Held until the coroutine ends, pool job included. The job borrows the connection, message_id
  // and the buffer, so all three must stay valid until it is done.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  // The lookup and the read wait on the disk and decrypt up to a piece's pages: they run on
  // the blocking pool, the connection still held through the slot's lock.
  auto& db = *slot.connection;
  auto read = [&db, &message_id, index, offset, buffer]() -> CoreResult<std::size_t> {
    std::int64_t row_id = 0;
    std::int64_t length = 0;
    {
      // index counts rows in position order and is not a position itself: with positions 0, 2 and
      // 5, index 1 picks position 2. Link previews are not counted.
      auto st = db.prepare(
          "SELECT rowid, length(data) FROM outbox_attachment WHERE message_id = ?1 AND link_preview = 0\n"
          "         ORDER BY position LIMIT 1 OFFSET ?2",
          {std::string_view(message_id), index});
      if (!st) return std::unexpected(std::move(st.error()));
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) return std::unexpected(CoreError::database("Query returned no rows"));
      auto id = st->integer(0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto len = st->optional_integer(1);
      if (!len) return std::unexpected(std::move(len.error()));
      row_id = *id;
      length = len->value_or(0);
    }
    if (length < 0 || offset >= static_cast<std::uint64_t>(length)) return std::size_t{0};
    // With 100 bytes stored, offset 90 and a buffer of 64, n is 10. The check above keeps the
    // subtraction from wrapping.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length) - offset, buffer.size()));
    const core::db::BlobCell cell{
        .table = fmt::format("{}.outbox_attachment", core::db::kOutboxSchema), .column = "data", .row = row_id};
    auto blob = db.read_blob(cell, offset, buffer.first(n));
    if (!blob) return std::unexpected(std::move(blob.error()));
    return n;
  };
  auto read_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(read));
  co_return co_await std::move(read_call);
}

asio::awaitable<void> end_attachment_reads(std::shared_ptr<core::AppState> state) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (slot.connection) slot.connection->release_kept_blob();
}

}  // namespace venlox::engine::attachments
