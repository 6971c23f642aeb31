#pragma once
// After the delivery service accepted a change to a group (its settings, channels,
// categories or members), the members connected to the group's realtime room are told
// with "membership_changed" so that their interfaces read the group again. Best effort:
// a failure is logged once and never fails the change; members who miss the notice see
// the change at their next listing.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"

namespace venlox::engine::groups {

// Publishes {"type":"membership_changed","group_id"} into the group's room (nothing when
// the program holds no room for it). A failure is logged
// "[realtime] <action>: notify group <group id>: <error>"; `action` names the calling
// command ("update_group", "create_channel", ...).
boost::asio::awaitable<void> notify_group_changed(std::shared_ptr<core::AppState> state, std::string group_id,
                                                  std::string_view action);

}  // namespace venlox::engine::groups
