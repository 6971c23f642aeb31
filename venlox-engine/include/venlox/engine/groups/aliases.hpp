#pragma once
// Per-group aliases: a member's own name and picture in one group, kept by the delivery
// service. Setting, resetting and the two lists; the group list also refreshes the local
// cache of alias names.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/alias_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::groups {

// What the interface receives is the service's alias record (all four keys always written, in
// this order), with an empty name or picture made none.
using GroupAlias = core::GroupAliasWire;
api::ordered_json to_json(const GroupAlias& alias);
api::ordered_json to_json(const std::vector<GroupAlias>& aliases);

// The ids as given; a name or picture that is present but empty becomes none.
GroupAlias normalize_group_alias(const core::GroupAliasWire& wire);

// Refuses with nothing_to_change ("nothing to change") when neither a name nor a picture
// is given, before anything is sent; an empty text counts as given and clears that field.
// No group: every group the user is in now.
boost::asio::awaitable<core::CoreResult<void>> set_group_alias(std::shared_ptr<core::AppState> state,
                                                               std::string user_id,
                                                               std::optional<std::string> group_id,
                                                               std::optional<std::string> display_name,
                                                               std::optional<std::string> avatar_url);

// Whether the requester may reset that member's alias is the service's decision.
boost::asio::awaitable<core::CoreResult<void>> reset_group_alias(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id, std::string user_id,
                                                                 std::string requester_id);

boost::asio::awaitable<core::CoreResult<std::vector<GroupAlias>>> list_my_aliases(
    std::shared_ptr<core::AppState> state, std::string user_id);

// An unauthorised answer gives an empty list and leaves the cache; an authorised one
// replaces the group's cached names when the account database is open (a cache failure is
// logged "[aliases] group_alias_cache not refreshed: <error>" and the list still returned).
boost::asio::awaitable<core::CoreResult<std::vector<GroupAlias>>> list_group_aliases(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string requester_id);

}  // namespace venlox::engine::groups
