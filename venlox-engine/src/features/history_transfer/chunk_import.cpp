#include "venlox/engine/history_transfer/chunk_import.hpp"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "../../crash_point.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/stores/message_changes.hpp"
#include "venlox/engine/stores/message_store/copied_rows.hpp"
#include "venlox/engine/stores/receipts_owed.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreResult;
using core::db::Blob;
using core::db::SqlValue;

constexpr std::size_t kImportFieldBytes = 128;

bool ulid_char(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= '0' && c <= '9') return true;
  if (c < 'A' || c > 'Z') return false;
  return c != 'I' && c != 'L' && c != 'O' && c != 'U';
}
bool is_ulid(std::string_view id) {
  if (id.size() != 26) return false;
  for (char c : id) {
    if (!ulid_char(c)) return false;
  }
  return true;
}
bool field_fits(std::string_view text) { return !text.empty() && text.size() <= kImportFieldBytes; }
bool optional_fits(const std::optional<std::string>& text) { return !text || field_fits(*text); }
bool optional_time(const std::optional<std::string>& text) { return !text || parse_transfer_time(*text); }

// The form rules of a row, before anything about the receiver's conversations is asked.
bool row_well_formed(const WireRow& row) {
  if (!is_ulid(row.id)) return false;
  if (!field_fits(row.conversation_id) || !field_fits(row.sent_at) || !field_fits(row.received_at)) return false;
  if (!optional_fits(row.reply_to_id) || !optional_fits(row.thread_id) || !optional_fits(row.edited_at) ||
      !optional_fits(row.deleted_at)) {
    return false;
  }
  if (!field_fits(row.sender_id) || row.sender_id == "sealed") return false;
  if (row.content.has_value() == row.deleted_at.has_value()) return false;
  if (row.content && row.content->size() > 262'144) return false;
  return parse_transfer_time(row.sent_at) && optional_time(row.edited_at) && optional_time(row.deleted_at) &&
         parse_transfer_time(row.received_at);
}

// Whether this device holds the group: only a group that is not stored at all counts as not
// held (a stored group that does not load is still this device's group).
bool receiver_holds_group(core::db::Connection& db, std::map<std::string, bool>& cache, const std::string& mls_group_id) {
  if (const auto cached = cache.find(mls_group_id); cached != cache.end()) return cached->second;
  const std::int64_t generation = mls::load_mls_generation(db, mls_group_id);
  const bool held = !std::holds_alternative<mls::GroupAbsent>(mls::load_mls_group(db, mls_group_id, generation));
  cache.emplace(mls_group_id, held);
  return held;
}

std::optional<std::int64_t> signed_total(const std::optional<std::uint64_t>& total) {
  if (!total || *total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*total);
}

}  // namespace

std::optional<TransferTime> parse_transfer_time(std::string_view text) {
  auto parsed = mls::parse_db_timestamp(text);
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(parsed->instant);
}

std::string format_received_at(TransferTime time) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(time);
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss clock{whole - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

namespace {

// What the chunks of one import share: the asked conversations, the time, the groups and
// changes looked up once, and the rows counted so far (a final chunk checks its totals
// against the chunks before it, those of this import included).
struct ImportRun {
  std::map<std::string, const ReqConversation*> requested;
  TransferTime import_time;
  bool changes_parked = false;
  std::map<std::string, bool> groups_held;
  std::set<std::string> touched;
  std::uint64_t rows_counted = 0;  // rows_done + rows_skipped
};

// One chunk's rows, receipts and cursor advance, inside the import's transaction; none when
// they are all written, else the chunk's outcome: refused before anything of it is written,
// stale after its rows were (the caller then rolls the transaction back).
CoreResult<std::optional<ImportOutcome>> store_chunk(core::db::Connection& db, std::string_view transfer_id,
                                                     ImportRun& run, const ChunkToImport& item,
                                                     const ConversationMap& map) {
  const ChunkPlain& chunk = item.chunk;
  // Every row of a chunk before it counts as done or skipped, so a final chunk's totals are
  // checked before anything of it is written.
  if (chunk.final && chunk.rows.size() + run.rows_counted != chunk.final->total_rows) {
    return ImportOutcome{ChunkRejected{std::string(chunk_error_text(ChunkError::FinalMismatch))}};
  }
  std::map<std::string, bool> imported;  // message id -> its conversation keeps receipts
  std::uint64_t accepted = 0;
  std::uint64_t skipped = 0;
  for (const WireRow& wire : chunk.rows) {
    const auto asked = run.requested.find(wire.conversation_id);
    const auto entry = map.find(wire.conversation_id);
    if (!row_well_formed(wire) || asked == run.requested.end() || entry == map.end() ||
        entry->second.mls_group_id != asked->second->mls_group_id ||
        !receiver_holds_group(db, run.groups_held, entry->second.mls_group_id)) {
      ++skipped;
      continue;
    }
    const std::string received_at =
        format_received_at(std::min(*parse_transfer_time(wire.received_at), run.import_time));
    // A placeholder of the same conversation becomes the message; any other row with the id
    // (a real message, another conversation's placeholder) stays as it is.
    WireRow stored = wire;
    stored.received_at = received_at;
    auto inserted = message_store::store_copied_row(db, stored);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (*inserted > 0 && run.changes_parked) {
      auto applied = stores::pending_change::apply(db, wire.id, wire.conversation_id);
      if (!applied) return std::unexpected(std::move(applied.error()));
    } else if (wire.deleted_at) {
      // A live copy here of a message deleted on the source is blanked; a placeholder, an
      // unsent message of this device and another conversation's row are not touched.
      auto blanked = message_store::blank_copied_delete(db, wire.id, wire.conversation_id, *wire.deleted_at);
      if (!blanked) return std::unexpected(std::move(blanked.error()));
    }
    run.touched.insert(wire.conversation_id);
    imported[wire.id] = entry->second.is_dm;
    ++accepted;
  }

  if (accepted > 0) {
    for (const WireReceipt& receipt : chunk.receipts) {
      if (!field_fits(receipt.message_id) || !field_fits(receipt.reader_id) || !field_fits(receipt.at)) continue;
      if (receipt.kind != "delivered" && receipt.kind != "read") continue;
      const auto message = imported.find(receipt.message_id);
      if (message == imported.end()) continue;
      // A receipt that does not land costs the receiver a tick mark, never the chunk.
      (void)stores::record_receipt(db, receipt.message_id, receipt.reader_id, receipt.kind, receipt.at,
                                   message->second);
    }
  }

  std::uint64_t skipped_total = skipped;
  std::optional<std::int64_t> deferred_count;
  std::optional<std::int64_t> final_index;
  if (chunk.final) {
    skipped_total += chunk.final->source_skipped;
    deferred_count = static_cast<std::int64_t>(chunk.final->deferred.size());
    final_index = chunk.index;
  }
  const std::optional<std::int64_t> estimated = chunk.index == 0 ? signed_total(chunk.estimated_total) : std::nullopt;
  auto optional_integer = [](const std::optional<std::int64_t>& value) {
    return value ? SqlValue(*value) : SqlValue(nullptr);
  };
  auto advanced = db.execute(
      "UPDATE history_transfer_local SET next_index = ?2, prev_hash = ?3, chunks_done = ?2, rows_done = rows_done + "
      "?4, rows_skipped = rows_skipped + ?5, deferred_count = COALESCE(?6, deferred_count), final_index = ?7, "
      "estimated_total = COALESCE(?9, estimated_total) WHERE transfer_id = ?1 AND next_index = ?8 AND state IN "
      "('transferring', 'paused')",
      {SqlValue(transfer_id), SqlValue(static_cast<std::int64_t>(chunk.index) + 1), SqlValue(Blob{item.chunk_hash}),
       SqlValue(static_cast<std::int64_t>(accepted)), SqlValue(static_cast<std::int64_t>(skipped_total)),
       optional_integer(deferred_count), optional_integer(final_index),
       SqlValue(static_cast<std::int64_t>(chunk.index)), optional_integer(estimated)});
  if (!advanced) return std::unexpected(std::move(advanced.error()));
  if (*advanced != 1) return ImportOutcome{ChunkStale{}};
  run.rows_counted += accepted + skipped_total;
  return std::nullopt;
}

}  // namespace

CoreResult<ImportOutcome> import_chunks(core::db::Connection& db, const TransferLocalRow& row,
                                        const std::vector<ReqConversation>& conversations,
                                        std::span<const ChunkToImport> chunks, const ConversationMap& map,
                                        std::chrono::system_clock::time_point now) {
  ImportRun run{.import_time = std::chrono::floor<std::chrono::milliseconds>(now),
                .rows_counted = row.rows_done + row.rows_skipped};
  for (const auto& conversation : conversations) run.requested[conversation.conversation_id] = &conversation;

  auto savepoint = core::db::Savepoint::begin(db, "history_transfer_import");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  // The chunks' words go into the search index in one statement before the commit: indexed
  // row by row, each message would become an index segment of its own, merged again and again.
  if (auto deferred = core::db::begin_deferred_search_indexing(db); !deferred) {
    return std::unexpected(std::move(deferred.error()));
  }

  // A change parked for a message not here yet is rare: while none is parked at all, no row of
  // the chunks has one to take, and the look-up per row is spared.
  auto parked = db.query_optional_integer("SELECT EXISTS (SELECT 1 FROM pending_message_change)");
  if (!parked) return std::unexpected(std::move(parked.error()));
  run.changes_parked = parked->value_or(0) != 0;

  std::size_t stored_chunks = 0;
  for (const ChunkToImport& item : chunks) {
    // A chunk after the first follows the one just stored, whose advance this transaction
    // holds: one that does not is not written, and is met again as the first of a later import.
    if (stored_chunks > 0 && item.chunk.index != chunks[stored_chunks - 1].chunk.index + 1) break;
    auto stopped = store_chunk(db, row.transfer_id, run, item, map);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    if (!*stopped) {
      ++stored_chunks;
      continue;
    }
    // The first chunk's outcome stores nothing; a later chunk refused wrote nothing and ends
    // the run, one found stale after its rows takes the whole transaction back with it.
    if (stored_chunks == 0 || std::holds_alternative<ChunkStale>(**stopped)) return std::move(**stopped);
    break;
  }
  if (stored_chunks == 0) return ChunkStale{};
  if (auto touched_row = touch_transfer_local(db, row.transfer_id); !touched_row) {
    return std::unexpected(std::move(touched_row.error()));
  }
  if (auto indexed = core::db::index_deferred_search_rows(db); !indexed) return std::unexpected(std::move(indexed.error()));
  crash_point("history_import:1");
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return ChunkImported{.conversation_ids = std::vector<std::string>(run.touched.begin(), run.touched.end()),
                       .chunks = stored_chunks};
}

std::vector<ReceivedChunk> take_read_ahead(std::optional<ReadAhead>& ahead, const TransferLocalRow& row) {
  std::optional<ReadAhead> spent = std::exchange(ahead, std::nullopt);
  if (!spent || spent->first_index != row.next_index || spent->prev_hash != row.prev_hash) return {};
  return std::move(spent->chunks);
}

CoreResult<ImportOutcome> import_chunk(core::db::Connection& db, const TransferLocalRow& row,
                                       const std::vector<ReqConversation>& conversations, const ChunkPlain& chunk,
                                       crypto::ByteView chunk_hash, const ConversationMap& map,
                                       std::chrono::system_clock::time_point now) {
  const ChunkToImport item{.chunk = chunk, .chunk_hash = chunk_hash};
  return import_chunks(db, row, conversations, std::span(&item, 1), map, now);
}

}  // namespace venlox::engine::history_transfer
