#pragma once
// The receiver's import of opened, checked chunks: each chunk's message rows and receipts
// written and the transfer's row moved on past it, in one transaction, or nothing at all.
// A transferred message is stored with origin 'transfer' and no ciphertext. The import never
// overwrites a message this device holds as a real one: it only replaces placeholders of the
// same conversation and carries a deletion over to a live copy; rows the receiver may not
// take are skipped and counted.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/history_transfer/chunk_format.hpp"
#include "venlox/engine/history_transfer/conversation_map.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {

using TransferTime = std::chrono::sys_time<std::chrono::milliseconds>;

// RFC 3339 with an offset (converted to UTC), else "YYYY-MM-DD HH:MM:SS" with or without a
// fraction, read as UTC; none for anything else.
std::optional<TransferTime> parse_transfer_time(std::string_view text);
// "YYYY-MM-DD HH:MM:SS", whole seconds, no offset.
std::string format_received_at(TransferTime time);

struct ChunkImported {
  std::vector<std::string> conversation_ids;  // touched, in no particular order
  std::size_t chunks = 1;                     // imported, from the first one given
};
struct ChunkRejected {
  std::string text;
};
struct ChunkStale {};
using ImportOutcome = std::variant<ChunkImported, ChunkRejected, ChunkStale>;

// The most chunks the receiver imports in one transaction: half the source's seal-ahead
// window, so that the source goes on sealing while the receiver stores.
inline constexpr std::size_t kImportBatchChunks = 4;

// An opened, checked chunk and the chain value of its plaintext.
struct ChunkToImport {
  const ChunkPlain& chunk;
  crypto::ByteView chunk_hash;
};

// A chunk as the receiver fetched, opened and checked it, with the chain value of its
// plaintext; it owns what a `ChunkToImport` points at.
struct ReceivedChunk {
  ChunkPlain chunk;
  crypto::Bytes hash;
};

// The batch after the one being imported, fetched, opened and checked beside that import:
// consecutive chunks from `first_index` on, the first checked against the chain value
// `prev_hash`. Nothing of it is acknowledged before its own import commits.
struct ReadAhead {
  std::uint32_t first_index = 0;
  crypto::Bytes prev_hash;
  std::vector<ReceivedChunk> chunks;
};

// The read-ahead's chunks when the row stands where they begin (its next index and chain
// value), else none. Either way the read-ahead is spent: a batch is taken once at most, and
// one the row no longer stands before (the import before it stored less, or failed, or the
// transfer moved on meanwhile) is dropped, to be fetched again from where the row stands.
std::vector<ReceivedChunk> take_read_ahead(std::optional<ReadAhead>& ahead, const TransferLocalRow& row);

// The caller holds the state lock and the database slot for the whole call. `now` is the
// import time (a time after it is stored as it).
core::CoreResult<ImportOutcome> import_chunk(core::db::Connection& db, const TransferLocalRow& row,
                                             const std::vector<ReqConversation>& conversations,
                                             const ChunkPlain& chunk, crypto::ByteView chunk_hash,
                                             const ConversationMap& map,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Consecutive chunks, from the row's next index on, in one transaction: each chunk's rows land
// together with its advance of the row, so a crash keeps a chunk with its cursor or neither.
// Imported counts the chunks that landed, from the first; a refused chunk after the first, or
// one that does not follow the chunk before it, ends the run and stores nothing of its own (it
// meets its outcome when given first); when the first is refused or stale, that is the outcome
// and nothing is stored (so too when a later one is found stale after its rows were written).
core::CoreResult<ImportOutcome> import_chunks(core::db::Connection& db, const TransferLocalRow& row,
                                              const std::vector<ReqConversation>& conversations,
                                              std::span<const ChunkToImport> chunks, const ConversationMap& map,
                                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace venlox::engine::history_transfer
