#pragma once
// Withdrawing a message this account posted: its redaction (0xF6 and the message id,
// padded) sealed in the conversation's group and posted as a delete envelope, so the copy
// the delivery service may already hold is taken back. Discards of unsent messages and
// deletes of sent ones both go this way.
#include <memory>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::messages {

// The seal's or the post's error as it came (a refused post is its status error).
core::asio::awaitable<core::CoreResult<void>> send_redaction(std::shared_ptr<core::AppState> state,
                                                             std::string message_id, std::string conversation_id);

}  // namespace venlox::engine::messages
