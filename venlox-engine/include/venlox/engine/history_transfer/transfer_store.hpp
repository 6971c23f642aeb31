#pragma once
// The local record of every history copy this device takes part in, as the source ('src') or
// the receiver ('dst'): one history_transfer_local row per transfer, the whole of its local
// state, and the source's sealed chunks in history_transfer_outgoing from sealing until the
// receiver acknowledged them. Only these operations move a row between its states; the
// schema's unique index (one open receiving transfer), its triggers (no step back of
// next_index, no reopening of an ended transfer) and its CHECKs (no key material once ended)
// hold the rest.
//
// Every operation but the clean-up runs on the open connection while its caller holds the
// account database slot.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {
class AppState;
}

namespace venlox::engine::history_transfer {

namespace asio = boost::asio;

// Three open states, then five ended ones.
enum class TransferState : std::uint8_t {
  awaiting_approval,
  transferring,
  paused,
  completed,
  declined,
  cancelled,
  expired,
  failed,
};
enum class TransferRole : std::uint8_t { src, dst };

std::string_view transfer_state_text(TransferState state);
std::optional<TransferState> parse_transfer_state(std::string_view text);
bool is_open_state(TransferState state);
std::string_view transfer_role_text(TransferRole role);

// One decoded row. Its secrets (kem_sk, transfer_key) wipe themselves when the row goes.
struct TransferLocalRow {
  std::string transfer_id;
  TransferRole role = TransferRole::dst;
  std::string peer_device_id;
  std::optional<std::string> peer_device_name;
  std::string via;
  TransferState state = TransferState::awaiting_approval;
  std::optional<crypto::SecretBytes> kem_sk;
  std::optional<crypto::SecretBytes> transfer_key;  // 32 bytes
  crypto::Bytes req;
  std::optional<crypto::Bytes> acc;
  std::optional<std::string> plan;
  std::optional<std::string> cursor;
  std::uint32_t next_index = 0;
  crypto::Bytes prev_hash;  // 32 bytes
  std::optional<std::uint32_t> final_index;
  std::uint32_t chunks_done = 0;
  std::uint64_t rows_done = 0;
  std::uint64_t rows_skipped = 0;
  std::uint32_t deferred_count = 0;
  std::optional<std::string> error;
  std::string updated_at;
  std::optional<std::uint64_t> estimated_total;
  std::uint32_t local_deferred = 0;
};

// "history transfer row is corrupt: <name>"
core::CoreError corrupt_row(std::string_view name);

core::CoreResult<std::optional<TransferLocalRow>> load_transfer_local(core::db::Connection& db,
                                                                      std::string_view transfer_id);
// At most 20 rows, the latest change first (equal times: the greater id first). One row that
// does not decode fails the whole listing.
core::CoreResult<std::vector<TransferLocalRow>> list_transfer_local(core::db::Connection& db);

struct NewTransferRow {
  std::string transfer_id;
  TransferRole role = TransferRole::dst;
  std::string peer_device_id;
  std::optional<std::string> peer_device_name;
  std::string via;
  TransferState state = TransferState::awaiting_approval;
  std::optional<crypto::ByteView> kem_sk;
  std::optional<crypto::ByteView> transfer_key;
  crypto::ByteView req;
  std::optional<crypto::ByteView> acc;
};
// Fails with the database's constraint error for a taken id, a second open receiving row or a
// broken CHECK.
core::CoreResult<void> insert_transfer_local(core::db::Connection& db, const NewTransferRow& row);

// Ends an open transfer in one transaction: the ended state, the error (none keeps the stored
// one), its key material wiped, its stored chunks deleted, updated_at moved forward. A
// transfer that has ended already keeps its state and error; its chunks still go.
core::CoreResult<void> end_transfer_local(core::db::Connection& db, std::string_view transfer_id, TransferState state,
                                          const std::optional<std::string>& error);

// Moves updated_at strictly forward: the later of the stored time + 1 ms and now, as
// "%Y-%m-%dT%H:%M:%S.mmmZ". Fails when the row is missing. `now` is the clock a test drives.
core::CoreResult<void> touch_transfer_local(core::db::Connection& db, std::string_view transfer_id);
core::CoreResult<void> touch_transfer_local_at(core::db::Connection& db, std::string_view transfer_id,
                                               std::chrono::system_clock::time_point now);

// Switches an open transfer between running and paused and clears its error.
core::CoreResult<void> set_transfer_state(core::db::Connection& db, std::string_view transfer_id, bool paused);

// The receiver acknowledged every chunk through `acked_through`: their stored copies go and
// chunks_done rises to acked_through + 1. Whether anything changed.
core::CoreResult<bool> apply_transfer_ack(core::db::Connection& db, std::string_view transfer_id,
                                          std::int64_t acked_through);

struct OutgoingChunk {
  std::uint32_t idx = 0;
  crypto::Bytes sealed;
};
// The stored chunks past index `after` (all of them by default), by index.
core::CoreResult<std::vector<OutgoingChunk>> load_outgoing_chunks(core::db::Connection& db,
                                                                  std::string_view transfer_id,
                                                                  std::int64_t after = -1);
// The highest index stored, without reading any chunk's bytes; none when nothing is stored.
core::CoreResult<std::optional<std::uint32_t>> last_outgoing_index(core::db::Connection& db,
                                                                   std::string_view transfer_id);

// What the clean-up after an unlock does while it holds the database: the stored chunks of
// ended (or unknown) transfers and the ended rows older than 30 days go; the ids of the open
// transfers come back, oldest first. Each step's failure is dropped.
std::vector<std::string> prune_transfers(core::db::Connection& db);

// The clean-up task: prune, then one background run per open transfer, oldest first. A locked
// account is passed over silently.
asio::awaitable<void> prune_and_resume_transfers(std::shared_ptr<core::AppState> state);
// Starts it as a detached task; the unlock calls it once per successful unlock.
void spawn_transfer_prune(const std::shared_ptr<core::AppState>& state);

}  // namespace venlox::engine::history_transfer
