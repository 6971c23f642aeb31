/*
 * Turns the messages eligible for a transfer into sealed chunks, one per call, and sorts the
 * service's answers to an uploaded chunk. export_next_chunk resumes at the stored cursor: rows are
 * fetched page by page with their receipts, encoded, measured against the chunk's limits, framed
 * and sealed. The sealed bytes and the advanced position are then stored in one savepoint, and the
 * bytes are returned only after its commit. What carries over between calls lives in
 * history_transfer_local, so next_index, cursor and prev_hash have to move together.
 */
#include "venlox/engine/history_transfer/chunk_export.hpp"

#include <algorithm>
#include <map>

#include "../../crash_point.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/engine/history_transfer/chunk_format.hpp"
#include "venlox/engine/stores/message_store/copied_rows.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreResult;
using core::db::Blob;
using core::db::SqlValue;

SqlValue export_text_or_null(const std::optional<std::string>& text) {
  return text ? SqlValue(std::string_view(*text)) : SqlValue(nullptr);
}

// A chunk reads its rows a page at a time: one that fills its budget early then reads (and
// looks up the receipts of) little more than it carries, and still at most kExportFetchRows.
constexpr std::size_t kExportPageRows = 256;

// A page shorter than limit tells walk_rows that no rows are left, so nothing may be dropped from
// the result here.
CoreResult<std::vector<WireRow>> fetch_rows(core::db::Connection& db, const std::string& eligible, std::int64_t retention,
                                            const ExportCursor& cursor, std::size_t limit) {
  auto copied = message_store::copy_rows_after(db, message_store::CopyScope{eligible, retention}, cursor,
                                               static_cast<std::int64_t>(limit));
  if (!copied) return std::unexpected(std::move(copied.error()));
  return std::move(*copied);
}

// Groups the receipts by message id. A message without receipts gets no entry, which walk_page
// reads as an empty list. The ORDER BY fixes the order in which a row's receipts enter the chunk.
CoreResult<std::map<std::string, std::vector<WireReceipt>>> fetch_receipts(core::db::Connection& db,
                                                                           const std::vector<WireRow>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  // The ids travel as one JSON text that json_each unpacks, so the statement has a single bound
  // parameter however long the page is.
  const std::string id_list = json_text_list(ids);
  auto statement = db.prepare(
      "SELECT message_id, reader_id, kind, at FROM message_receipt WHERE message_id IN (SELECT value FROM "
      "json_each(?1)) ORDER BY message_id, reader_id, kind",
      {SqlValue(std::string_view(id_list))});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::map<std::string, std::vector<WireReceipt>> grouped;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return grouped;
    WireReceipt receipt;
    auto message_id = statement->text(0);
    auto reader_id = statement->text(1);
    auto kind = statement->text(2);
    auto at = statement->text(3);
    // All four columns are checked before any is moved out. One unreadable column fails the whole
    // fetch; the receipt is not dropped silently.
    for (auto* read : {&message_id, &reader_id, &kind, &at}) {
      if (!*read) return std::unexpected(std::move(read->error()));
    }
    receipt = WireReceipt{std::move(*message_id), std::move(*reader_id), std::move(*kind), std::move(*at)};
    grouped[receipt.message_id].push_back(std::move(receipt));
  }
}

// A row's encoding and its receipts', as the chunk will carry them.
struct EncodedRow {
  crypto::Bytes row;
  std::vector<crypto::Bytes> receipts;
  // Its part of the chunk's budget: every encoding with one separator byte each.
  std::size_t measure = 0;
};

// The measure of a 100-byte row with two 40-byte receipts is 101 + 41 + 41 = 183. An encoding that
// fails is an error for the whole export call and is not counted as a skipped row.
CoreResult<EncodedRow> encode_row(const WireRow& row, const std::vector<WireReceipt>& receipts) {
  auto encoded = encode_wire_row(row);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  EncodedRow out{.row = std::move(*encoded)};
  out.measure = out.row.size() + 1;
  out.receipts.reserve(receipts.size());
  for (const auto& receipt : receipts) {
    auto encoded_receipt = encode_wire_receipt(receipt);
    if (!encoded_receipt) return std::unexpected(std::move(encoded_receipt.error()));
    out.measure += encoded_receipt->size() + 1;
    out.receipts.push_back(std::move(*encoded_receipt));
  }
  return out;
}

// The chunk's rows and receipts, each encoded once: the encodings that measured them are
// the ones the chunk is made of.
struct ChunkWalk {
  std::vector<crypto::Bytes> rows;
  std::vector<crypto::Bytes> receipts;
  // Rows passed over in this walk alone; export_next_chunk adds them to the stored total.
  std::uint64_t skipped = 0;
  // Key of the last row taken or skipped. Unset means that no row was fetched, which
  // export_next_chunk takes as the end of the export.
  std::optional<ExportCursor> cursor;
  // The sum of the measures taken so far, not what is left of the budget.
  std::size_t budget = 0;
  bool full = false;  // a row did not fit: the chunk ends before it
};

// Takes one page's rows in order into the walk until a row does not fit.
CoreResult<void> walk_page(ChunkWalk& walk, std::vector<WireRow> page,
                           const std::map<std::string, std::vector<WireReceipt>>& receipts) {
  // Outlives the loop so that own can refer to it for a row without receipts.
  const std::vector<WireReceipt> none;
  for (auto& row : page) {
    const auto found = receipts.find(row.id);
    const std::vector<WireReceipt>& own = found == receipts.end() ? none : found->second;
    auto encoded = encode_row(row, own);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    ExportCursor key{row.conversation_id, row.sent_at, row.id};
    // A row too large to travel on its own is counted and passed over, never split.
    if (encoded->measure > kChunkBudget || own.size() > kMaxRowReceipts ||
        (row.content && row.content->size() > kMaxRowContent)) {
      ++walk.skipped;
      // The cursor moves past a skipped row too; otherwise the next chunk would fetch the same row
      // and count it again.
      walk.cursor = std::move(key);
      continue;
    }
    // With budget at kChunkBudget - 100, a measure of 100 still fits and 101 does not. The cursor
    // stays at the row before, so the next chunk starts with the one that did not fit.
    if (walk.budget + encoded->measure > kChunkBudget || walk.rows.size() >= kMaxChunkRows ||
        walk.receipts.size() + own.size() > kMaxChunkReceipts) {
      walk.full = true;
      return {};
    }
    walk.budget += encoded->measure;
    walk.cursor = std::move(key);
    for (auto& receipt : encoded->receipts) walk.receipts.push_back(std::move(receipt));
    walk.rows.push_back(std::move(encoded->row));
  }
  return {};
}

// The rows after the cursor that the next chunk carries, read page by page until one does not
// fit, the rows run out or kExportFetchRows were read.
CoreResult<ChunkWalk> walk_rows(core::db::Connection& db, const std::string& eligible, std::int64_t retention,
                                ExportCursor after) {
  ChunkWalk walk;
  std::size_t read = 0;
  while (!walk.full && read < kExportFetchRows) {
    // The last page is cut to what remains of kExportFetchRows: if that were 600, the limits would
    // be 256, 256 and 88.
    const std::size_t limit = std::min(kExportPageRows, kExportFetchRows - read);
    auto page = fetch_rows(db, eligible, retention, after, limit);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) break;
    read += page->size();
    // This flag and the new fetch position are both taken before walk_page, because the page is
    // moved into it and must not be read afterwards.
    const bool last_page = page->size() < limit;
    const WireRow& last = page->back();
    // The fetch position follows the page's last row, whereas walk.cursor follows the last row
    // consumed. They differ only when the chunk fills up inside a page; the loop then ends, and
    // the rows left over are read again for the next chunk.
    after = ExportCursor{last.conversation_id, last.sent_at, last.id};
    auto receipts = fetch_receipts(db, *page);
    if (!receipts) return std::unexpected(std::move(receipts.error()));
    if (auto walked = walk_page(walk, std::move(*page), *receipts); !walked) return std::unexpected(std::move(walked.error()));
    if (last_page) break;
  }
  return walk;
}

}  // namespace

// No stored cursor gives a default one, for a transfer that has not advanced yet. Stored text that
// is not a list of exactly three texts is an error and does not restart the export.
CoreResult<ExportCursor> read_export_cursor(const std::optional<std::string>& stored) {
  if (!stored) return ExportCursor{};
  auto texts = api::read_wire_text<std::vector<std::string>>(*stored);
  if (!texts || texts->size() != 3) return std::unexpected(CoreError::message("stored cursor is corrupt"));
  return ExportCursor{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
}

CoreResult<std::optional<ExportedChunk>> export_next_chunk(core::db::Connection& db, const TransferLocalRow& row,
                                                           const Req& req, const Plan& plan) {
  if (!row.transfer_key) return std::unexpected(CoreError::message("transfer key missing"));
  auto cursor = read_export_cursor(row.cursor);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::uint32_t n = row.next_index;

  // Reading, encoding and sealing all come before the savepoint, so a failure in any of them
  // leaves the transfer's row as it was.
  auto walk = walk_rows(db, json_text_list(plan.eligible), req.retention_days, *cursor);
  if (!walk) return std::unexpected(std::move(walk.error()));

  // The walk consumes its first row whenever there is one, so only an empty fetch ends here.
  const bool final = !walk->cursor;
  // These are running totals over all chunks so far, with this one included.
  const std::uint64_t rows_done = row.rows_done + walk->rows.size();
  const std::uint64_t rows_skipped = row.rows_skipped + walk->skipped;
  ChunkPlain chunk{.transfer_id = row.transfer_id, .index = n, .prev_hash = chain_hash_text(row.prev_hash)};
  if (final) {
    // The final chunk holds totals and no rows, since a walk without a cursor took none. It counts
    // itself: at index 4 total_chunks is 5. If the remaining rows are all skipped, the walk still
    // has a cursor, so a chunk with empty lists goes out first and the next call makes the final
    // one.
    chunk.final = FinalInfo{.total_chunks = n + 1,
                            .total_rows = rows_done,
                            .source_skipped = rows_skipped,
                            .deferred = plan.deferred};
  }
  if (n == 0 && row.estimated_total) chunk.estimated_total = row.estimated_total;
  auto plaintext = encode_chunk_of_parts(chunk, walk->rows, walk->receipts);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto sealed = seal_chunk(row.transfer_key->view(), row.transfer_id, n, final, *plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  std::optional<std::string> cursor_text = row.cursor;
  // The final chunk has no new cursor and keeps the stored text unchanged.
  if (walk->cursor) cursor_text = json_text_list({(*walk->cursor)[0], (*walk->cursor)[1], (*walk->cursor)[2]});
  // Stored as prev_hash below, so the next chunk will name this plaintext as its predecessor.
  const crypto::Bytes chain = chain_hash(*plaintext);

  // Position and sealed bytes must be kept or lost together: an advanced next_index without its
  // outgoing row would leave index n with nothing to send.
  auto savepoint = core::db::Savepoint::begin(db, "history_transfer_export");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  // The WHERE clause works as a compare-and-set: it matches only while next_index is still n. A
  // transfer that has left the transferring and paused states meanwhile matches no row either, and
  // the call gives nullopt.
  auto advanced = db.execute(
      "UPDATE history_transfer_local SET next_index = ?2, cursor = ?3, prev_hash = ?4, rows_done = ?5, rows_skipped = "
      "?6, final_index = ?7 WHERE transfer_id = ?1 AND next_index = ?8 AND state IN ('transferring', 'paused')",
      {SqlValue(std::string_view(row.transfer_id)), SqlValue(static_cast<std::int64_t>(n) + 1),
       export_text_or_null(cursor_text), SqlValue(Blob{chain}), SqlValue(static_cast<std::int64_t>(rows_done)),
       SqlValue(static_cast<std::int64_t>(rows_skipped)),
       final ? SqlValue(static_cast<std::int64_t>(n)) : SqlValue(nullptr), SqlValue(static_cast<std::int64_t>(n))});
  if (!advanced) return std::unexpected(std::move(advanced.error()));
  // Another writer sealed this index first: these bytes were never stored, so they go unsent.
  if (*advanced != 1) return std::nullopt;
  auto stored = db.execute("INSERT INTO history_transfer_outgoing (transfer_id, idx, sealed) VALUES (?1, ?2, ?3)",
                           {SqlValue(std::string_view(row.transfer_id)), SqlValue(static_cast<std::int64_t>(n)),
                            SqlValue(Blob{*sealed})});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto touched = touch_transfer_local(db, row.transfer_id); !touched) {
    return std::unexpected(std::move(touched.error()));
  }
  crash_point("history_export:1");
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return ExportedChunk{.index = n, .sealed = std::move(*sealed)};
}

PutAnswer classify_put_answer(const core::DsAnswer<core::PutChunkResponse>& answer) {
  if (const auto* stored = std::get_if<core::PutChunkResponse>(&answer)) return PutStored{stored->acked_through};
  if (const auto* conflict = std::get_if<core::DsConflict>(&answer)) {
    // The refusal is recognised by the wording of the conflict text. Any other conflict is
    // answered with a retry, so if that phrase changes, a refusal turns into a retry.
    if (conflict->text.find("different bytes") != std::string::npos) return PutRefused{conflict->text};
    return PutRetryLater{};
  }
  if (std::holds_alternative<core::DsRateLimited>(answer)) return PutRetryLater{};
  // Reached by every answer that is not a stored chunk, a conflict or a rate limit.
  return PutNotFound{};
}

// Sends one sealed chunk as base64 text. A call that fails outright comes back as the error, apart
// from the refusals and retries that classify_put_answer derives from an answer.
asio::awaitable<CoreResult<PutAnswer>> put_chunk(std::shared_ptr<core::AppState> state, std::string transfer_id,
                                                 std::uint32_t index, crypto::Bytes sealed) {
  auto put_call = core::ds_put_chunk(std::move(state), core::PutChunkRequest{.transfer_id = std::move(transfer_id),
                                                                             .idx = index,
                                                                             .sealed = api::base64_encode(sealed)});
  auto answer = co_await std::move(put_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return classify_put_answer(*answer);
}

}  // namespace venlox::engine::history_transfer
