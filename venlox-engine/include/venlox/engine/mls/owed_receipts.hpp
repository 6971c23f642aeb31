#pragma once
// The receipts a conversation owes for messages this device stored. Sending them belongs
// to the read-state side, which this build does not have yet: the pass answers so, and its
// callers log it and go on.
#include <memory>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// "receipts are not available in this build yet"
core::asio::awaitable<core::CoreResult<void>> flush_owed_receipts(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id);

}  // namespace venlox::engine::mls
