#pragma once
// What the invite, link and join-request commands share: fresh client-made ids and the MLS
// upkeep after the service changed who belongs to a group.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::invites {

// A new ULID, or a crypto error when the random source fails.
core::CoreResult<std::string> fresh_ulid();

// One guarded catch-up pass of the group, then its reconcile; each failure is logged
// ("[mls] <action>: catch_up_mls_group for <group>: <error>", "[mls] <action>: reconcile
// for group <group>: <error>") and never ends the caller's command.
boost::asio::awaitable<void> catch_up_and_reconcile(std::shared_ptr<core::AppState> state, std::string group_id,
                                                    std::string user_id, std::string_view action);

}  // namespace venlox::engine::invites
