#pragma once
// The user's two actions on an unsent message: throw it away (withdrawn from the delivery
// service first when its envelope may have arrived there) or send it again at once; a
// delivered message whose later edit is still queued gets that edit sent again instead.
#include <memory>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {

// True when the message was removed or will never be sent (an id with no row yet is
// remembered, so the enqueue still running drops it); false when nothing unsent was there.
// A withdrawal refused for good removes the message here with the log line "[outbox]
// discard of <id>: cannot withdraw it (<error>); removing it here"; any other failure to
// withdraw is the error and the message stays unsent.
core::asio::awaitable<core::CoreResult<bool>> discard_unsent_message(std::shared_ptr<core::AppState> state,
                                                                     std::string message_id);

// Whether the message is stored and not yet sent (it has a send state); false for an id with
// no row.
core::asio::awaitable<core::CoreResult<bool>> is_unsent_message(std::shared_ptr<core::AppState> state,
                                                                std::string message_id);

core::asio::awaitable<core::CoreResult<message_store::MessageRow>> retry_message(std::shared_ptr<core::AppState> state,
                                                                  std::string message_id, RetryOptions options = {});

}  // namespace venlox::engine::outbox
