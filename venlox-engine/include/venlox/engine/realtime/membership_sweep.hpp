#pragma once
// After a "membership_changed" notice: catch the conversation's local group up with the
// delivery service and, when somebody left, take out a leaf that no device should hold any
// more. Started in the background by the room task; nobody waits for it.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

boost::asio::awaitable<void> membership_sweep_task(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string user_id, bool leave);

}  // namespace venlox::engine::realtime
