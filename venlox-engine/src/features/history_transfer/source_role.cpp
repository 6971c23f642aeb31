// The source's side of a run: offer the acceptance until the service holds it, fix the plan
// once, seal chunks ahead of the receiver's acknowledgements (at most 8 beyond the last one),
// store each before its upload, re-send what the service lacks, follow the acknowledgements,
// and end or pause as the service says. Every pass starts again from the stored row and the
// service's status, so any pass can be the first after a restart.
#include <algorithm>
#include <limits>

#include "../../crash_point.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/history_transfer/chunk_export.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_plan.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/realtime/notifier.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreResult;
using core::db::SqlValue;

constexpr std::int64_t kSealAhead = 8;

CoreError source_slot_empty() { return CoreError::message("not signed in"); }

asio::awaitable<CoreResult<TransferView>> end_and_report(std::shared_ptr<core::AppState> state,
                                                         std::string transfer_id, TransferState state_after,
                                                         std::optional<std::string> error, ProgressSink sink) {
  auto end_call = end_transfer(state, transfer_id, state_after, std::move(error));
  if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
  auto report_call = report_progress(std::move(state), std::move(transfer_id), std::move(sink));
  co_return co_await std::move(report_call);
}

asio::awaitable<CoreResult<bool>> apply_source_ack(std::shared_ptr<core::AppState> state, std::string transfer_id,
                                            std::int64_t acked_through) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(source_slot_empty());
  co_return apply_transfer_ack(*slot.connection, transfer_id, acked_through);
}

// The stored chunks the service may lack (past `after`), read only then: each is up to a
// mebibyte, and a pass that read every chunk sealed ahead, twice, read them over and over.
asio::awaitable<CoreResult<std::vector<OutgoingChunk>>> source_stored_chunks(std::shared_ptr<core::AppState> state,
                                                                      std::string transfer_id, std::int64_t after) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(source_slot_empty());
  co_return load_outgoing_chunks(*slot.connection, transfer_id, after);
}

asio::awaitable<CoreResult<std::optional<std::uint32_t>>> source_last_stored(std::shared_ptr<core::AppState> state,
                                                                            std::string transfer_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(source_slot_empty());
  co_return last_outgoing_index(*slot.connection, transfer_id);
}

// The first plan stored wins; a second fixing (another process's, say) changes nothing.
asio::awaitable<CoreResult<void>> fix_plan(std::shared_ptr<core::AppState> state, std::string user_id,
                                           std::string transfer_id, Req req) {
  auto plan_call = build_transfer_plan(state, std::move(user_id), req);
  auto plan = co_await std::move(plan_call);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto text = encode_plan(*plan);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(source_slot_empty());
  auto& db = *slot.connection;
  auto estimate = estimate_transfer_rows(db, req, plan->eligible);
  if (!estimate) co_return std::unexpected(std::move(estimate.error()));
  auto fixed = db.execute(
      "UPDATE history_transfer_local SET plan = ?2, deferred_count = ?3, estimated_total = ?4\n"
      "WHERE transfer_id = ?1 AND plan IS NULL",
      {SqlValue(std::string_view(transfer_id)), SqlValue(std::string_view(*text)),
       SqlValue(static_cast<std::int64_t>(plan->deferred.size())), SqlValue(*estimate)});
  if (!fixed) co_return std::unexpected(std::move(fixed.error()));
  co_return touch_transfer_local(db, transfer_id);
}

// Seals the next chunk under the state lock and the database slot (in that order, no await
// while both are held but the export itself).
asio::awaitable<CoreResult<std::optional<ExportedChunk>>> export_under_locks(std::shared_ptr<core::AppState> state,
                                                                           const TransferLocalRow& row, const Req& req,
                                                                           const Plan& plan) {
  auto lock_call = mls::acquire_state_lock(*state);
  auto state_lock = co_await std::move(lock_call);
  if (!state_lock) co_return std::unexpected(std::move(state_lock.error()));
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(source_slot_empty());
  co_return export_next_chunk(*slot.connection, row, req, plan);
}

// What one pass of the transfer step ends in: another pass (after a pause when nothing
// moved), or the run's result.
enum class SourcePace : std::uint8_t {
  progress,  // report, and look again at once
  idle,      // nothing moved: wait for the other side
  at_once,   // look again now (a plan was fixed, another writer moved on, a wait was had)
};
struct NextSourcePass {
  SourcePace pace = SourcePace::idle;
  // The receiver acknowledged more: its sign of life, from which the peer window counts. This
  // side's own sealing and sending are not one, or a receiver gone quiet would be waited for
  // the longer the more there was to send.
  bool receiver_moved = false;
};
using SourcePassOutcome = std::variant<NextSourcePass, CoreResult<TransferView>>;

struct SourceRun {
  std::shared_ptr<core::AppState> state;
  std::string user_id;
  std::string device_id;
  std::string transfer_id;
  ProgressSink sink;
};

asio::awaitable<CoreResult<void>> mark_running(std::shared_ptr<core::AppState> state, std::string transfer_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(source_slot_empty());
  co_return set_transfer_state(*slot.connection, transfer_id, false);
}

// The receiver's words about the copy heard so far: it acknowledged, completed or cancelled.
std::uint64_t receiver_words(core::AppState& state, const std::string& transfer_id) {
  return realtime::history_transfer_words(state)->count(transfer_id, {"chunk_acked", "completed", "cancelled"});
}

// Waits for the receiver within the window, then pauses the copy: the run's result, or none to
// look again. A word of the receiver's that came since the pass asked the service (`heard`
// words before it), while the window ran out or while the copy was being paused, is looked at
// before the run ends: it came while no wait was listening, and the receiver, reading again,
// would otherwise wait for chunks nobody seals. This side's own words do not count here.
asio::awaitable<std::optional<CoreResult<TransferView>>> wait_or_pause(const SourceRun& run, Backoff& backoff,
                                                                       std::uint64_t heard) {
  auto wait_call = wait_for_peer(run.state, backoff, false);
  if (!co_await std::move(wait_call)) co_return std::nullopt;
  if (receiver_words(*run.state, run.transfer_id) != heard) co_return std::nullopt;
  auto pause_call = pause_transfer(run.state, run.transfer_id, run.sink);
  auto paused = co_await std::move(pause_call);
  if (!paused || receiver_words(*run.state, run.transfer_id) == heard) {
    co_return std::optional<CoreResult<TransferView>>(std::move(paused));
  }
  auto running_call = mark_running(run.state, run.transfer_id);
  if (auto running = co_await std::move(running_call); !running) {
    co_return std::optional<CoreResult<TransferView>>(std::unexpected(std::move(running.error())));
  }
  auto report_call = report_progress(run.state, run.transfer_id, run.sink);
  if (auto reported = co_await std::move(report_call); !reported) {
    co_return std::optional<CoreResult<TransferView>>(std::unexpected(std::move(reported.error())));
  }
  co_return std::nullopt;
}

asio::awaitable<SourcePassOutcome> offer_acceptance(const SourceRun& run, const TransferLocalRow& row, Backoff& backoff,
                                                    std::uint64_t heard) {
  if (!row.acc) co_return CoreResult<TransferView>(std::unexpected(CoreError::message("stored acceptance missing")));
  auto sign_call = sign_as_device(run.state, run.user_id, run.device_id, kAccLabel, *row.acc);
  auto signature = co_await std::move(sign_call);
  if (!signature) co_return CoreResult<TransferView>(std::unexpected(std::move(signature.error())));
  auto accept_call = core::ds_accept_transfer(run.state, run.transfer_id, api::base64_encode(*row.acc),
                                              api::base64_encode(*signature));
  auto answer = co_await std::move(accept_call);
  if (!answer) co_return CoreResult<TransferView>(std::unexpected(std::move(answer.error())));
  if (std::holds_alternative<core::AcceptTransferResponse>(*answer)) co_return NextSourcePass{SourcePace::at_once};
  if (std::holds_alternative<core::DsNotFound>(*answer)) {
    auto end_call = end_and_report(run.state, run.transfer_id, TransferState::expired, std::nullopt, run.sink);
    co_return co_await std::move(end_call);
  }
  auto wait_call = wait_or_pause(run, backoff, heard);
  if (auto ended = co_await std::move(wait_call)) co_return std::move(*ended);
  co_return NextSourcePass{SourcePace::at_once};  // waited already
}

asio::awaitable<SourcePassOutcome> transfer_step(const SourceRun& run, const TransferLocalRow& row,
                                           const core::TransferStatusResponse& status) {
  const std::int64_t acked = status.acked_through;
  auto ack_call = apply_source_ack(run.state, run.transfer_id, acked);
  auto acked_now = co_await std::move(ack_call);
  if (!acked_now) co_return CoreResult<TransferView>(std::unexpected(std::move(acked_now.error())));
  bool receiver_moved = *acked_now;
  bool progress = receiver_moved;

  if (row.final_index && acked >= static_cast<std::int64_t>(*row.final_index)) {
    auto end_call = end_and_report(run.state, run.transfer_id, TransferState::completed, std::nullopt, run.sink);
    co_return co_await std::move(end_call);
  }

  // Re-send what the service does not hold yet, oldest first: the very bytes stored at sealing.
  const std::int64_t floor = std::max(acked, status.stored_through);
  std::int64_t mark = acked;
  bool stop = false;
  auto stored_call = source_stored_chunks(run.state, run.transfer_id, floor);
  auto stored = co_await std::move(stored_call);
  if (!stored) co_return CoreResult<TransferView>(std::unexpected(std::move(stored.error())));
  for (auto& chunk : *stored) {
    auto put_call = put_chunk(run.state, run.transfer_id, chunk.idx, std::move(chunk.sealed));
    auto answer = co_await std::move(put_call);
    if (!answer) co_return CoreResult<TransferView>(std::unexpected(std::move(answer.error())));
    if (const auto* put = std::get_if<PutStored>(&*answer)) {
      mark = std::max(mark, put->acked_through);
      auto mark_call = apply_source_ack(run.state, run.transfer_id, mark);
      auto marked = co_await std::move(mark_call);
      if (!marked) co_return CoreResult<TransferView>(std::unexpected(std::move(marked.error())));
      receiver_moved = receiver_moved || *marked;
      progress = true;
      continue;
    }
    if (const auto* refused = std::get_if<PutRefused>(&*answer)) {
      auto fail_call = fail_transfer(run.state, run.transfer_id, "the DS refused a stored chunk: " + refused->text, run.sink);
      co_return co_await std::move(fail_call);
    }
    stop = std::holds_alternative<PutRetryLater>(*answer);
    break;
  }

  // A sealed index that is neither stored here nor held by the service is lost for good.
  auto again_call = source_last_stored(run.state, run.transfer_id);
  auto again = co_await std::move(again_call);
  if (!again) co_return CoreResult<TransferView>(std::unexpected(std::move(again.error())));
  const std::int64_t last = *again ? static_cast<std::int64_t>(**again) : -1;
  const std::int64_t sealed_through = static_cast<std::int64_t>(row.next_index) - 1;
  if (!stop && sealed_through > std::max({floor, last, mark})) {
    auto status_call = core::ds_transfer_status(run.state, run.transfer_id);
    auto second = co_await std::move(status_call);
    if (!second) co_return CoreResult<TransferView>(std::unexpected(std::move(second.error())));
    std::int64_t top = std::numeric_limits<std::int64_t>::max();
    if (const auto* seen = std::get_if<core::TransferStatusResponse>(&*second)) {
      top = std::max(seen->acked_through, seen->stored_through);
    }
    if (sealed_through > std::max(top, last)) {
      auto fail_call = fail_transfer(run.state, run.transfer_id, "a sealed chunk was lost before upload", run.sink);
      co_return co_await std::move(fail_call);
    }
  }

  auto reload_call = load_transfer_row(run.state, run.transfer_id);
  auto current = co_await std::move(reload_call);
  if (!current) co_return CoreResult<TransferView>(std::unexpected(std::move(current.error())));
  if (stop || current->final_index || static_cast<std::int64_t>(current->next_index) > acked + kSealAhead) {
    co_return NextSourcePass{progress ? SourcePace::progress : SourcePace::idle, receiver_moved};
  }
  auto req = parse_stored_request(current->req);
  if (!req) co_return CoreResult<TransferView>(std::unexpected(std::move(req.error())));
  if (!current->plan) {
    auto fix_call = fix_plan(run.state, run.user_id, run.transfer_id, *req);
    if (auto fixed = co_await std::move(fix_call); !fixed) {
      co_return CoreResult<TransferView>(std::unexpected(std::move(fixed.error())));
    }
    auto report_call = report_progress(run.state, run.transfer_id, run.sink);
    if (auto reported = co_await std::move(report_call); !reported) {
      co_return CoreResult<TransferView>(std::unexpected(std::move(reported.error())));
    }
    co_return NextSourcePass{SourcePace::at_once, receiver_moved};
  }
  auto plan = decode_plan(*current->plan);
  if (!plan) co_return CoreResult<TransferView>(std::unexpected(CoreError::message("stored plan is corrupt")));
  auto export_call = export_under_locks(run.state, *current, *req, *plan);
  auto exported = co_await std::move(export_call);
  if (!exported) co_return CoreResult<TransferView>(std::unexpected(std::move(exported.error())));
  if (!*exported) co_return NextSourcePass{SourcePace::at_once, receiver_moved};  // another writer moved on
  crash_point("history_export:2");
  auto report_call = report_progress(run.state, run.transfer_id, run.sink);
  if (auto reported = co_await std::move(report_call); !reported) {
    co_return CoreResult<TransferView>(std::unexpected(std::move(reported.error())));
  }
  auto put_call = put_chunk(run.state, run.transfer_id, (*exported)->index, std::move((*exported)->sealed));
  auto answer = co_await std::move(put_call);
  if (!answer) co_return CoreResult<TransferView>(std::unexpected(std::move(answer.error())));
  if (const auto* put = std::get_if<PutStored>(&*answer)) {
    auto mark_call = apply_source_ack(run.state, run.transfer_id, put->acked_through);
    auto marked = co_await std::move(mark_call);
    if (!marked) co_return CoreResult<TransferView>(std::unexpected(std::move(marked.error())));
    receiver_moved = receiver_moved || *marked;
  } else if (const auto* refused = std::get_if<PutRefused>(&*answer)) {
    auto fail_call = fail_transfer(run.state, run.transfer_id, "the DS refused a chunk: " + refused->text, run.sink);
    co_return co_await std::move(fail_call);
  }
  // Retry later or not found: the chunk stays stored and a later pass re-sends it.
  co_return NextSourcePass{SourcePace::progress, receiver_moved};
}

}  // namespace

asio::awaitable<CoreResult<TransferView>> run_source(std::shared_ptr<core::AppState> state, std::string user_id,
                                                     std::string device_id, std::string transfer_id,
                                                     ProgressSink progress) {
  auto running_call = mark_running(state, transfer_id);
  if (auto running = co_await std::move(running_call); !running) co_return std::unexpected(std::move(running.error()));
  const SourceRun run{state, std::move(user_id), std::move(device_id), std::move(transfer_id), std::move(progress)};
  auto start_call = report_progress(run.state, run.transfer_id, run.sink);
  if (auto started = co_await std::move(start_call); !started) co_return std::unexpected(std::move(started.error()));
  Backoff backoff = fresh_backoff(*state);

  while (true) {
    // Counted before the service is asked, so that a word arriving after its answer is not missed.
    const std::uint64_t heard = receiver_words(*state, run.transfer_id);
    auto load_call = load_transfer_row(run.state, run.transfer_id);
    auto row = co_await std::move(load_call);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!is_open_state(row->state)) {
      auto report_call = report_progress(run.state, run.transfer_id, run.sink);
      co_return co_await std::move(report_call);
    }
    auto status_call = core::ds_transfer_status(run.state, run.transfer_id);
    auto answer = co_await std::move(status_call);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    SourcePassOutcome outcome = NextSourcePass{};
    if (std::holds_alternative<core::DsNotFound>(*answer)) {
      const bool all_acknowledged = row->final_index && row->chunks_done > *row->final_index;
      auto end_call = all_acknowledged
                          ? end_and_report(run.state, run.transfer_id, TransferState::completed, std::nullopt, run.sink)
                          : end_and_report(run.state, run.transfer_id, TransferState::expired,
                                           std::string("The other device stopped responding."), run.sink);
      co_return co_await std::move(end_call);
    }
    const auto* status = std::get_if<core::TransferStatusResponse>(&*answer);
    if (!status) {
      // 409 or 429 on the status: wait within the window, then pause.
      auto wait_call = wait_or_pause(run, backoff, heard);
      if (auto ended = co_await std::move(wait_call)) co_return std::move(*ended);
      continue;
    }
    // An answer about another transfer (even between the same two devices) must not move this one.
    if (status->src_device_id != run.device_id || status->dst_device_id != row->peer_device_id ||
        status->transfer_id != run.transfer_id) {
      auto fail_call = fail_transfer(run.state, run.transfer_id, "the DS answered for another transfer", run.sink);
      co_return co_await std::move(fail_call);
    }
    switch (status->state) {
      case core::DsTransferState::requested: {
        auto offer_call = offer_acceptance(run, *row, backoff, heard);
        outcome = co_await std::move(offer_call);
        break;
      }
      case core::DsTransferState::completed: {
        auto end_call = end_and_report(run.state, run.transfer_id, TransferState::completed, std::nullopt, run.sink);
        co_return co_await std::move(end_call);
      }
      case core::DsTransferState::declined:
      case core::DsTransferState::cancelled: {
        auto end_call = end_and_report(run.state, run.transfer_id, TransferState::cancelled,
                                       std::string("Cancelled on the other device."), run.sink);
        co_return co_await std::move(end_call);
      }
      case core::DsTransferState::accepted: {
        auto step_call = transfer_step(run, *row, *status);
        outcome = co_await std::move(step_call);
        const auto* next = std::get_if<NextSourcePass>(&outcome);
        if (!next) break;
        if (next->receiver_moved) {
          backoff = fresh_backoff(*state);
        } else if (next->pace == SourcePace::progress) {
          backoff.delay = Backoff{}.delay;  // the waits after this side's own work start short
        }
        if (next->pace == SourcePace::progress) {
          auto report_call = report_progress(run.state, run.transfer_id, run.sink);
          if (auto reported = co_await std::move(report_call); !reported) {
            co_return std::unexpected(std::move(reported.error()));
          }
        } else if (next->pace == SourcePace::idle) {
          auto wait_call = wait_or_pause(run, backoff, heard);
          if (auto ended = co_await std::move(wait_call)) co_return std::move(*ended);
        }
        break;
      }
    }
    if (auto* result = std::get_if<CoreResult<TransferView>>(&outcome)) co_return std::move(*result);
  }
}

}  // namespace venlox::engine::history_transfer
