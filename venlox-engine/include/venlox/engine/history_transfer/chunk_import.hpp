#pragma once
// The receiver's import of one opened, checked chunk: its message rows and receipts written
// and the transfer's row moved on to the next index, in one transaction, or nothing at all.
// A transferred message is stored with origin 'transfer' and no ciphertext. The import never
// overwrites a message this device holds as a real one: it only replaces placeholders of the
// same conversation and carries a deletion over to a live copy; rows the receiver may not
// take are skipped and counted.
#include <chrono>
#include <optional>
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
};
struct ChunkRejected {
  std::string text;
};
struct ChunkStale {};
using ImportOutcome = std::variant<ChunkImported, ChunkRejected, ChunkStale>;

// The caller holds the state lock and the database slot for the whole call. `now` is the
// import time (a time after it is stored as it).
core::CoreResult<ImportOutcome> import_chunk(core::db::Connection& db, const TransferLocalRow& row,
                                             const std::vector<ReqConversation>& conversations,
                                             const ChunkPlain& chunk, crypto::ByteView chunk_hash,
                                             const ConversationMap& map,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace venlox::engine::history_transfer
