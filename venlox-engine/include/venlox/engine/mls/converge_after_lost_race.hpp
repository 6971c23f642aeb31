#pragma once
// After another device's commit took the epoch, the local group catches up on the winner
// through the conversation's catch-up. Runs without the group lock; a failure is logged
// under the caller's label and the caller's next pass tries again.
#include <memory>
#include <string>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

core::asio::awaitable<void> converge_after_lost_race(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                     std::string user_id, std::string label);

}  // namespace venlox::engine::mls
