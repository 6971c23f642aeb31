#pragma once
// The receiver's side of a run and the service calls only the receiver makes: wait for the
// source's approval, verify its acceptance and keep only the transfer key, then fetch, open,
// check, import and acknowledge each chunk in order (the next batch read ahead beside the
// import of a full one), and complete the transfer.
#include <memory>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {

// The service's completion (any answer but an error counts as done), the row ended
// 'completed', then once each: the read-cursor convergence and the "history_transfer_completed"
// security event, whose failures are logged and change nothing.
asio::awaitable<core::CoreResult<void>> complete_transfer(std::shared_ptr<core::AppState> state, std::string user_id,
                                                          std::string transfer_id, const TransferLocalRow& row);

// A paused receiving transfer runs again: 'transferring', its error cleared.
asio::awaitable<core::CoreResult<void>> resume_transfer(std::shared_ptr<core::AppState> state, std::string transfer_id);

// Tells the conversations the import touched. No conversation change registry exists in this
// program (nothing would read one): the interface learns of imported rows from the progress views.
void mark_conversations_changed(const std::vector<std::string>& conversation_ids);

}  // namespace venlox::engine::history_transfer
