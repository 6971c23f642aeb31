#include "venlox/engine/history_transfer/destination_role.hpp"

#include <mutex>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "../../crash_point.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/history_transfer/chunk_format.hpp"
#include "venlox/engine/history_transfer/chunk_import.hpp"
#include "venlox/engine/history_transfer/conversation_map.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/read_state/read_cursor_sync.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreResult;
using core::db::Blob;
using core::db::SqlValue;

CoreError receiver_slot_empty() { return CoreError::message("not signed in"); }

struct ReceiverRun {
  std::shared_ptr<core::AppState> state;
  std::string user_id;
  std::string device_id;
  std::string transfer_id;
  ProgressSink sink;
};

// A cycle either goes on with the next one or ends the run with its result.
struct NextCycle {};
using CycleOutcome = std::variant<NextCycle, CoreResult<TransferView>>;

CycleOutcome failed_with(CoreError error) { return CoreResult<TransferView>(std::unexpected(std::move(error))); }

asio::awaitable<CycleOutcome> end_as(const ReceiverRun& run, TransferState state_after, std::string text) {
  auto end_call = end_transfer(run.state, run.transfer_id, state_after, std::move(text));
  if (auto ended = co_await std::move(end_call); !ended) co_return failed_with(std::move(ended.error()));
  auto report_call = report_progress(run.state, run.transfer_id, run.sink);
  co_return co_await std::move(report_call);
}

asio::awaitable<CycleOutcome> fail_with(const ReceiverRun& run, std::string reason) {
  auto fail_call = fail_transfer(run.state, run.transfer_id, std::move(reason), run.sink);
  co_return co_await std::move(fail_call);
}

asio::awaitable<CycleOutcome> report_and_return(const ReceiverRun& run) {
  auto report_call = report_progress(run.state, run.transfer_id, run.sink);
  co_return co_await std::move(report_call);
}

// Waits for the other side; gives up into a pause (or, when `pausing` is false, into the
// view as it stands).
asio::awaitable<CycleOutcome> wait_or_stop(const ReceiverRun& run, Backoff& backoff, bool patient, bool pausing) {
  auto wait_call = wait_for_peer(run.state, backoff, patient);
  if (!co_await std::move(wait_call)) co_return NextCycle{};
  if (!pausing) {
    auto report_call = report_and_return(run);
    co_return co_await std::move(report_call);
  }
  auto pause_call = pause_transfer(run.state, run.transfer_id, run.sink);
  co_return co_await std::move(pause_call);
}

asio::awaitable<CycleOutcome> complete_and_report(const ReceiverRun& run, const TransferLocalRow& row) {
  auto complete_call = complete_transfer(run.state, run.user_id, run.transfer_id, row);
  if (auto completed = co_await std::move(complete_call); !completed) co_return failed_with(std::move(completed.error()));
  auto report_call = report_and_return(run);
  co_return co_await std::move(report_call);
}

asio::awaitable<CycleOutcome> take_acceptance(const ReceiverRun& run, const TransferLocalRow& row,
                                              const core::TransferStatusResponse& status, Backoff& backoff) {
  auto verify_call = verify_acceptance(run.state, run.user_id, row, run.device_id, status.acc, status.acc_sig);
  auto verified = co_await std::move(verify_call);
  if (!verified) co_return failed_with(std::move(verified.error()));
  if (const auto* refused = std::get_if<AcceptanceRefused>(&*verified)) {
    auto fail_call = fail_with(run, "acceptance refused: " + refused->reason);
    co_return co_await std::move(fail_call);
  }
  // From here only the transfer key exists; the key-agreement secret leaves the row, and the
  // in-memory key wipes itself when `accepted` goes.
  auto accepted = std::get<AcceptanceAccepted>(std::move(*verified));
  {
    auto& slot = *run.state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return failed_with(receiver_slot_empty());
    auto stored = slot.connection->execute(
        "UPDATE history_transfer_local SET transfer_key = ?2, acc = ?3, kem_sk = NULL, state = 'transferring', "
        "error = NULL WHERE transfer_id = ?1 AND state = 'awaiting_approval'",
        {SqlValue(std::string_view(run.transfer_id)), SqlValue(Blob{accepted.transfer_key.view()}),
         SqlValue(Blob{accepted.acc_bytes})});
    if (!stored) co_return failed_with(std::move(stored.error()));
    if (auto touched = touch_transfer_local(*slot.connection, run.transfer_id); !touched) {
      co_return failed_with(std::move(touched.error()));
    }
  }
  auto report_call = report_progress(run.state, run.transfer_id, run.sink);
  if (auto reported = co_await std::move(report_call); !reported) co_return failed_with(std::move(reported.error()));
  backoff = fresh_backoff(*run.state);
  co_return NextCycle{};
}

// The service does not hold the index (yet).
struct ChunkMissing {};
// The chunk is there but may not be taken; the text says why, as the transfer fails with it.
struct ChunkRefused {
  std::string text;
};
using FetchedChunk = std::variant<ReceivedChunk, ChunkMissing, ChunkRefused>;

asio::awaitable<CoreResult<FetchedChunk>> fetch_chunk(const ReceiverRun& run,
                                                      const std::optional<crypto::SecretBytes>& key,
                                                      std::uint32_t index, crypto::ByteView prev_hash) {
  auto get_call = core::ds_get_chunk(run.state, run.transfer_id, index);
  auto got = co_await std::move(get_call);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const auto* fetched = std::get_if<core::GetChunkResponse>(&*got);
  if (!fetched || !fetched->sealed) co_return ChunkMissing{};
  auto sealed = decode_b64_field("sealed", *fetched->sealed);
  if (!sealed) co_return ChunkRefused{"a chunk is not base64"};
  if (!key) co_return std::unexpected(CoreError::message("transfer key missing"));
  const std::string rejected = fmt::format("chunk {} rejected: ", index);
  auto opened = open_chunk(key->view(), run.transfer_id, index, *sealed);
  if (!opened) co_return ChunkRefused{rejected + std::string(crypto::fmt_transfer_crypto_error(opened.error()))};
  auto chunk = check_chunk(opened->plaintext, run.transfer_id, index, prev_hash, opened->final);
  if (!chunk) co_return ChunkRefused{rejected + std::string(chunk_error_text(chunk.error()))};
  co_return ReceivedChunk{.chunk = std::move(*chunk), .hash = chain_hash(opened->plaintext)};
}

// After the first chunk, the ones the service holds right behind it, up to the batch: the first
// that is not there, cannot be fetched or may not be taken ends the batch here and is met
// again, on its own, as the first of the next cycle.
asio::awaitable<void> fetch_following_chunks(const ReceiverRun& run, const std::optional<crypto::SecretBytes>& key,
                                             std::int64_t stored_through, std::vector<ReceivedChunk>& received) {
  while (received.size() < kImportBatchChunks && !received.back().chunk.final) {
    const std::uint32_t index = received.back().chunk.index + 1;
    if (static_cast<std::int64_t>(index) > stored_through) co_return;
    auto fetch_call = fetch_chunk(run, key, index, received.back().hash);
    auto fetched = co_await std::move(fetch_call);
    if (!fetched || !std::holds_alternative<ReceivedChunk>(*fetched)) co_return;
    received.push_back(std::get<ReceivedChunk>(std::move(*fetched)));
  }
}

// What an import and the read-ahead beside it share: the read-ahead waits for a chunk the
// source has yet to store only while the import runs (past it, the wait would hold back the
// acknowledgement), and the import's end cuts that wait short.
struct ImportBeside {
  std::mutex mutex;
  bool import_ended = false;
  realtime::Notifier::Ticket* waiting = nullptr;  // the read-ahead's ticket while it waits

  void end_import() {
    std::lock_guard guard(mutex);
    import_ended = true;
    if (waiting) waiting->wake();
  }
  // False once the import has ended; else `ticket` is woken at its end.
  bool wait_on(realtime::Notifier::Ticket& ticket) {
    std::lock_guard guard(mutex);
    if (import_ended) return false;
    waiting = &ticket;
    return true;
  }
  // After a wait: whether the import still runs (the wake came from a put).
  bool still_importing() {
    std::lock_guard guard(mutex);
    waiting = nullptr;
    return !import_ended;
  }
};

// Sets the import's end however its coroutine leaves.
struct ImportEnds {
  ImportBeside& beside;
  ~ImportEnds() { beside.end_import(); }
};

// Only a guard: the import's end or the source's put ends the read-ahead's wait long before.
constexpr std::chrono::seconds kReadAheadWaitLimit{5};

// The batch after a full one, fetched beside its import: the chunks from `first_index` on, up
// to a batch. One the service does not hold yet is waited for (the service tells each put)
// while the import runs, and ends the batch once the import has ended (a later cycle fetches it
// in its turn); one that cannot be fetched or may not be taken ends it at once, and a later
// cycle meets it again on its own, and fails on it if it must.
asio::awaitable<std::optional<ReadAhead>> read_ahead(const ReceiverRun& run, const std::optional<crypto::SecretBytes>& key,
                                                     std::uint32_t first_index, crypto::Bytes prev_hash,
                                                     ImportBeside& beside) {
  // Subscribed before the first fetch, so that a put told meanwhile is not missed.
  auto subscribe_call = transfer_wake_signal(*run.state).subscribe();
  auto ticket = co_await std::move(subscribe_call);
  ReadAhead ahead{.first_index = first_index, .prev_hash = std::move(prev_hash)};
  while (ahead.chunks.size() < kImportBatchChunks && (ahead.chunks.empty() || !ahead.chunks.back().chunk.final)) {
    const std::uint32_t index = first_index + static_cast<std::uint32_t>(ahead.chunks.size());
    const crypto::ByteView chain = ahead.chunks.empty() ? crypto::ByteView(ahead.prev_hash)
                                                        : crypto::ByteView(ahead.chunks.back().hash);
    auto fetch_call = fetch_chunk(run, key, index, chain);
    auto fetched = co_await std::move(fetch_call);
    if (!fetched || std::holds_alternative<ChunkRefused>(*fetched)) break;
    if (auto* received = std::get_if<ReceivedChunk>(&*fetched)) {
      ahead.chunks.push_back(std::move(*received));
      continue;
    }
    if (!beside.wait_on(ticket)) break;
    auto wait_call = ticket.wait(kReadAheadWaitLimit);
    co_await std::move(wait_call);
    if (!beside.still_importing()) break;
  }
  if (ahead.chunks.empty()) co_return std::nullopt;
  co_return ahead;
}

bool map_covers(const ConversationMap& map, const std::vector<ReceivedChunk>& received) {
  for (const auto& item : received) {
    for (const auto& row : item.chunk.rows) {
      if (!map.contains(row.conversation_id)) return false;
    }
  }
  return true;
}

asio::awaitable<CoreResult<ImportOutcome>> import_under_locks(const ReceiverRun& run, const TransferLocalRow& row,
                                                              const Req& req, const std::vector<ReceivedChunk>& received,
                                                              const ConversationMap& map) {
  std::vector<ChunkToImport> chunks;
  chunks.reserve(received.size());
  for (const auto& item : received) chunks.push_back(ChunkToImport{.chunk = item.chunk, .chunk_hash = item.hash});
  auto lock_call = mls::acquire_state_lock(*run.state);
  auto state_lock = co_await std::move(lock_call);
  if (!state_lock) co_return std::unexpected(std::move(state_lock.error()));
  auto& slot = *run.state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(receiver_slot_empty());
  co_return import_chunks(*slot.connection, row, req.conversations, chunks, map);
}

asio::awaitable<CoreResult<ImportOutcome>> import_ending_wait(const ReceiverRun& run, const TransferLocalRow& row,
                                                              const Req& req, const std::vector<ReceivedChunk>& received,
                                                              const ConversationMap& map, ImportBeside& beside) {
  const ImportEnds ends{beside};
  auto import_call = import_under_locks(run, row, req, received, map);
  co_return co_await std::move(import_call);
}

// The import of a full batch with the next batch read ahead beside it, on the task threads: the
// fetches, openings and checks of the one overlap the other's transaction.
asio::awaitable<std::tuple<CoreResult<ImportOutcome>, std::optional<ReadAhead>>> import_reading_ahead(
    const ReceiverRun& run, const TransferLocalRow& row, const Req& req, const std::vector<ReceivedChunk>& received,
    const ConversationMap& map) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const ReceivedChunk& last = received.back();
  ImportBeside beside;
  auto import = core::await_beside(executor, import_ending_wait(run, row, req, received, map, beside));
  auto ahead = core::await_beside(executor, read_ahead(run, row.transfer_key, last.chunk.index + 1, last.hash, beside));
  auto both = std::move(import) && std::move(ahead);
  auto joined = core::await_join(std::move(both));
  co_return co_await std::move(joined);
}

asio::awaitable<CoreResult<bool>> acknowledge_chunk(const ReceiverRun& run, std::uint32_t index) {
  auto ack_call = core::ds_ack_chunk(run.state, run.transfer_id, index);
  auto answer = co_await std::move(ack_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::holds_alternative<core::AckChunkResponse>(*answer);
}

asio::awaitable<CycleOutcome> chunk_step(const ReceiverRun& run, const TransferLocalRow& row,
                                         const core::TransferStatusResponse& status, Backoff& backoff,
                                         std::optional<ConversationMap>& cached_map, std::optional<ReadAhead>& ahead) {
  const std::uint32_t n = row.next_index;
  // The service missed the acknowledgement of the last imported chunk: send it again first.
  if (n > 0 && status.acked_through < static_cast<std::int64_t>(n) - 1) {
    auto ack_call = acknowledge_chunk(run, n - 1);
    auto acked = co_await std::move(ack_call);
    if (!acked) co_return failed_with(std::move(acked.error()));
    if (*acked) co_return NextCycle{};
    auto wait_call = wait_or_stop(run, backoff, false, true);
    co_return co_await std::move(wait_call);
  }
  if (row.final_index) {
    auto complete_call = complete_and_report(run, row);
    co_return co_await std::move(complete_call);
  }
  std::vector<ReceivedChunk> received = take_read_ahead(ahead, row);
  if (received.empty()) {
    auto fetch_call = fetch_chunk(run, row.transfer_key, n, row.prev_hash);
    auto fetched = co_await std::move(fetch_call);
    if (!fetched) co_return failed_with(std::move(fetched.error()));
    if (const auto* refused = std::get_if<ChunkRefused>(&*fetched)) {
      auto fail_call = fail_with(run, refused->text);
      co_return co_await std::move(fail_call);
    }
    if (std::holds_alternative<ChunkMissing>(*fetched)) {
      auto wait_call = wait_or_stop(run, backoff, false, true);
      co_return co_await std::move(wait_call);
    }
    received.push_back(std::get<ReceivedChunk>(std::move(*fetched)));
  }
  auto following_call = fetch_following_chunks(run, row.transfer_key, status.stored_through, received);
  co_await std::move(following_call);
  auto req = parse_stored_request(row.req);
  if (!req) co_return failed_with(std::move(req.error()));
  if (!cached_map || !map_covers(*cached_map, received)) {
    auto map_call = load_conversation_map(run.state, run.user_id);
    auto map = co_await std::move(map_call);
    if (!map) co_return failed_with(std::move(map.error()));
    cached_map = std::move(*map);
  }
  // Only behind a full batch is there more to read ahead: a shorter one ended where the service
  // held no more chunks (or at the final one).
  CoreResult<ImportOutcome> outcome;
  if (received.size() == kImportBatchChunks && !received.back().chunk.final) {
    auto import_call = import_reading_ahead(run, row, *req, received, *cached_map);
    std::tie(outcome, ahead) = co_await std::move(import_call);
  } else {
    auto import_call = import_under_locks(run, row, *req, received, *cached_map);
    outcome = co_await std::move(import_call);
  }
  if (!outcome) co_return failed_with(std::move(outcome.error()));
  if (const auto* refused = std::get_if<ChunkRejected>(&*outcome)) {
    auto fail_call = fail_with(run, fmt::format("chunk {} rejected: {}", n, refused->text));
    co_return co_await std::move(fail_call);
  }
  if (std::holds_alternative<ChunkStale>(*outcome)) {
    // The row moved on without this import: what was read behind it is not taken.
    ahead.reset();
    co_return NextCycle{};
  }
  const auto& imported = std::get<ChunkImported>(*outcome);
  mark_conversations_changed(imported.conversation_ids);
  crash_point("history_import:2");
  auto report_call = report_progress(run.state, run.transfer_id, run.sink);
  if (auto reported = co_await std::move(report_call); !reported) co_return failed_with(std::move(reported.error()));
  // The service takes an acknowledgement for every index up to it.
  auto ack_call = acknowledge_chunk(run, n + static_cast<std::uint32_t>(imported.chunks) - 1);
  if (auto acked = co_await std::move(ack_call); !acked) co_return failed_with(std::move(acked.error()));
  backoff = fresh_backoff(*run.state);
  co_return NextCycle{};
}

asio::awaitable<CycleOutcome> receiver_cycle(const ReceiverRun& run, Backoff& backoff,
                                             std::optional<ConversationMap>& cached_map, std::optional<ReadAhead>& ahead) {
  auto load_call = load_transfer_row(run.state, run.transfer_id);
  auto row = co_await std::move(load_call);
  if (!row) co_return failed_with(std::move(row.error()));
  if (!is_open_state(row->state)) {
    auto report_call = report_and_return(run);
    co_return co_await std::move(report_call);
  }
  const bool awaiting = row->state == TransferState::awaiting_approval;
  auto status_call = core::ds_transfer_status(run.state, run.transfer_id);
  auto answer = co_await std::move(status_call);
  if (!answer) co_return failed_with(std::move(answer.error()));
  if (std::holds_alternative<core::DsNotFound>(*answer)) {
    auto end_call = end_as(run, TransferState::expired,
                           awaiting ? "The request expired before it was approved." : "The transfer expired.");
    co_return co_await std::move(end_call);
  }
  const auto* status = std::get_if<core::TransferStatusResponse>(&*answer);
  if (!status) {
    // A busy service is waited on; the run returns without pausing the row.
    auto wait_call = wait_or_stop(run, backoff, awaiting, false);
    co_return co_await std::move(wait_call);
  }
  if (status->dst_device_id != run.device_id || status->src_device_id != row->peer_device_id ||
      status->transfer_id != run.transfer_id) {
    auto fail_call = fail_with(run, "the DS answered for another transfer");
    co_return co_await std::move(fail_call);
  }
  switch (status->state) {
    case core::DsTransferState::requested: {
      if (!awaiting) {
        auto fail_call = fail_with(run, "the DS lost the acceptance");
        co_return co_await std::move(fail_call);
      }
      auto wait_call = wait_or_stop(run, backoff, true, false);
      co_return co_await std::move(wait_call);
    }
    case core::DsTransferState::accepted: {
      if (awaiting) {
        auto accept_call = take_acceptance(run, *row, *status, backoff);
        co_return co_await std::move(accept_call);
      }
      if (row->state == TransferState::paused) {
        auto resume_call = resume_transfer(run.state, run.transfer_id);
        if (auto resumed = co_await std::move(resume_call); !resumed) co_return failed_with(std::move(resumed.error()));
        auto report_call = report_progress(run.state, run.transfer_id, run.sink);
        if (auto reported = co_await std::move(report_call); !reported) {
          co_return failed_with(std::move(reported.error()));
        }
      }
      auto step_call = chunk_step(run, *row, *status, backoff, cached_map, ahead);
      co_return co_await std::move(step_call);
    }
    case core::DsTransferState::completed: {
      if (awaiting) {
        auto fail_call = fail_with(run, "the DS reports a transfer this device never received");
        co_return co_await std::move(fail_call);
      }
      if (!row->final_index) {
        auto fail_call = fail_with(run, "the DS reports completion before the final chunk");
        co_return co_await std::move(fail_call);
      }
      auto complete_call = complete_and_report(run, *row);
      co_return co_await std::move(complete_call);
    }
    case core::DsTransferState::declined: {
      auto end_call = end_as(run, TransferState::declined, "Declined on the other device.");
      co_return co_await std::move(end_call);
    }
    case core::DsTransferState::cancelled: {
      auto end_call = end_as(run, TransferState::cancelled, "Cancelled on the other device.");
      co_return co_await std::move(end_call);
    }
  }
  co_return NextCycle{};
}

}  // namespace

void mark_conversations_changed(const std::vector<std::string>&) {
  // Nothing in this program reads a registry of changed conversations; see the header.
}

asio::awaitable<CoreResult<void>> resume_transfer(std::shared_ptr<core::AppState> state, std::string transfer_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(receiver_slot_empty());
  co_return set_transfer_state(*slot.connection, transfer_id, false);
}

asio::awaitable<CoreResult<void>> complete_transfer(std::shared_ptr<core::AppState> state, std::string user_id,
                                                    std::string transfer_id, const TransferLocalRow& row) {
  auto complete_call = core::ds_complete_transfer(state, transfer_id);
  // Every answer counts as done: the service already knows, or will expire the transfer itself.
  if (auto answered = co_await std::move(complete_call); !answered) co_return std::unexpected(std::move(answered.error()));
  auto end_call = end_transfer(state, transfer_id, TransferState::completed, std::nullopt);
  if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
  auto converge_call = read_state::sync_read_cursors(state, user_id);
  if (auto converged = co_await std::move(converge_call); !converged) {
    core::diag_logf("[history-transfer] read-cursor convergence after import failed (non-fatal): {}",
                    converged.error().display());
  }
  auto event_call = core::ds_post_security_event(
      state, core::SecurityEventBody{.kind = "history_transfer_completed",
                                     .device_id = row.peer_device_id,
                                     .metadata = "via=" + row.via,
                                     .user_id = std::move(user_id)});
  if (auto posted = co_await std::move(event_call); !posted) {
    core::diag_logf("[history-transfer] security event (complete) failed (non-fatal): {}", posted.error().display());
  }
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<TransferView>> run_destination(std::shared_ptr<core::AppState> state, std::string user_id,
                                                          std::string device_id, std::string transfer_id,
                                                          ProgressSink progress) {
  const ReceiverRun run{state, std::move(user_id), std::move(device_id), std::move(transfer_id), std::move(progress)};
  auto start_call = report_progress(run.state, run.transfer_id, run.sink);
  if (auto started = co_await std::move(start_call); !started) co_return std::unexpected(std::move(started.error()));
  Backoff backoff = fresh_backoff(*state);
  std::optional<ConversationMap> cached_map;
  // At most one batch read ahead, held from one cycle to the next; dropped with the run.
  std::optional<ReadAhead> ahead;
  while (true) {
    auto cycle_call = receiver_cycle(run, backoff, cached_map, ahead);
    auto outcome = co_await std::move(cycle_call);
    if (auto* result = std::get_if<CoreResult<TransferView>>(&outcome)) co_return std::move(*result);
  }
}

}  // namespace venlox::engine::history_transfer
