#pragma once
// The source's data path: the next message and receipt rows after the export cursor, in
// (conversation, sent time, id) order, built into one chunk within fixed size limits, sealed
// and stored together with the row's advance in one transaction, all before any upload; and
// the upload of a stored chunk. A chunk, once sealed and stored, is never sealed again: every
// upload of its index sends the stored bytes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_plan.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {

inline constexpr std::size_t kExportFetchRows = 2'000;
inline constexpr std::size_t kChunkBudget = 524'288;
inline constexpr std::size_t kMaxRowReceipts = 64;
inline constexpr std::size_t kMaxRowContent = 262'144;

// The last row the export consumed (sent or skipped): conversation, sent time, id. Three
// empty texts before the first, which sort before every real row.
using ExportCursor = std::array<std::string, 3>;
// A NULL cursor reads as three empty texts; anything but a JSON array of exactly three texts
// is "stored cursor is corrupt".
core::CoreResult<ExportCursor> read_export_cursor(const std::optional<std::string>& stored);

struct ExportedChunk {
  std::uint32_t index = 0;
  crypto::Bytes sealed;
};

// Seals the chunk at the row's next_index and stores it with the row's advance. None when
// another writer moved the row on (or it is no longer transferring or paused): then nothing
// is stored. The caller holds the state lock and the database slot.
core::CoreResult<std::optional<ExportedChunk>> export_next_chunk(core::db::Connection& db,
                                                                 const TransferLocalRow& row, const Req& req,
                                                                 const Plan& plan);

// What the service made of an upload.
struct PutStored {
  std::int64_t acked_through = -1;
};
struct PutRetryLater {};
struct PutRefused {
  std::string text;
};
struct PutNotFound {};
using PutAnswer = std::variant<PutStored, PutRetryLater, PutRefused, PutNotFound>;

// A 409 naming "different bytes" is a refusal; any other 409 and a 429 ask for a later try.
PutAnswer classify_put_answer(const core::DsAnswer<core::PutChunkResponse>& answer);
asio::awaitable<core::CoreResult<PutAnswer>> put_chunk(std::shared_ptr<core::AppState> state,
                                                       std::string transfer_id, std::uint32_t index,
                                                       crypto::Bytes sealed);

}  // namespace venlox::engine::history_transfer
