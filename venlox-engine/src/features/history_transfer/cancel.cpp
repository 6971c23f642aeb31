/*
 * Ends a transfer by telling the service first and then recording the cancelled state locally, and
 * lists the locally stored transfers as views. A service that cannot be told is only logged, while
 * a failed local step is returned to the caller and neither signal fires.
 */
#include "venlox/engine/history_transfer/cancel.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/state.hpp"
#include "command_support.hpp"

namespace venlox::engine::history_transfer {

using core::CoreResult;

asio::awaitable<CoreResult<void>> cancel_history_transfer(std::shared_ptr<core::AppState> state,
                                                          std::string transfer_id) {
  // Only the row's existence matters: an ended transfer stays as it ended, the service is
  // told all the same.
  auto load_call = load_transfer_row(state, transfer_id);
  if (auto row = co_await std::move(load_call); !row) co_return std::unexpected(std::move(row.error()));
  auto cancel_call = core::ds_cancel_transfer(state, transfer_id);
  if (auto told = co_await std::move(cancel_call); !told) {
    core::diag_logf("[history-transfer] cancel {}: DS not told ({}); ended locally", transfer_id,
                    told.error().display());
  }
  auto end_call = end_transfer(state, transfer_id, TransferState::cancelled, std::nullopt);
  if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
  // Both signals come after end_transfer has succeeded, so a waiter that wakes up and reads the
  // row finds the transfer already ended.
  transfer_progress_signal(*state).notify_all();
  transfer_wake_signal(*state).notify_all();
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<std::vector<TransferView>>> list_history_transfers(std::shared_ptr<core::AppState> state) {
  std::vector<TransferView> views;
  auto& slot = *state->db();
  // The lock is taken before the connection is looked at and is held until the function returns,
  // so the connection is tested and the rows are read in one turn.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in_error());
  auto rows = list_transfer_local(*slot.connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) views.push_back(transfer_view_from_row(row));
  co_return views;
}

}  // namespace venlox::engine::history_transfer
