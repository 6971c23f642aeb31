#pragma once
// A user's muted channels, kept by the delivery service under the user so every device of
// the user reads the same set. Muting changes nothing on this device: what a mute silences
// is the interface's choice.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::groups {

boost::asio::awaitable<core::CoreResult<void>> set_channel_muted(std::shared_ptr<core::AppState> state,
                                                                 std::string user_id, std::string channel_id,
                                                                 bool muted);

// The ids in the answer's order, duplicates included.
boost::asio::awaitable<core::CoreResult<std::vector<std::string>>> list_muted_channels(
    std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::groups
