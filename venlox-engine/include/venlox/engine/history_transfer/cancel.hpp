#pragma once
// What either device of a transfer may do with it at any time: list its latest transfers, and
// cancel an open one. A cancel tells the service first (best effort, so the other device
// learns of it), then ends the row here, then wakes every run of this process so the one that
// carries the transfer sees the end at once.
#include <memory>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"

namespace venlox::engine::history_transfer {

asio::awaitable<core::CoreResult<void>> cancel_history_transfer(std::shared_ptr<core::AppState> state,
                                                                std::string transfer_id);

// At most 20 transfers, the latest change first.
asio::awaitable<core::CoreResult<std::vector<TransferView>>> list_history_transfers(
    std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::history_transfer
