#pragma once
// A group's members and their roles, kept by the delivery service: listing them, making a
// member an administrator or a plain member, removing a member, and leaving. After a
// change the device brings its MLS state in line and tells the other members' clients;
// those follow-ups are best effort and only log their failures.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::groups {

// {"user_id","username","display_name" (the member's preferred name),"avatar_url","role",
//  "joined_at","is_bot"}
nlohmann::ordered_json group_member_json(const core::GroupMemberWire& member);

// The members in the directory's order; `not_group_member` when the requester is not one.
boost::asio::awaitable<core::CoreResult<std::vector<core::GroupMemberWire>>> get_group_members(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string requester_id);

// `role` must be exactly "admin" or "member" (checked before anything is sent); the
// requester must be an administrator and the user a member. Announces
// "member_role_changed" in the group's room.
boost::asio::awaitable<core::CoreResult<void>> set_member_role(std::shared_ptr<core::AppState> state,
                                                               std::string group_id, std::string user_id,
                                                               std::string role, std::string requester_id);

// An administrator removes anyone; a member only themselves. Then catches the group's
// conversation up, reconciles its MLS membership and announces the change.
boost::asio::awaitable<core::CoreResult<void>> remove_member_from_group(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id, std::string user_id,
                                                                        std::string requester_id);

// Any member may leave (nothing checks that an administrator remains). Then forgets the
// local MLS group and relays {"type":"membership_changed","group_id","kind":"leave"} to the
// group's room.
boost::asio::awaitable<core::CoreResult<void>> leave_group(std::shared_ptr<core::AppState> state,
                                                           std::string group_id, std::string user_id);

// The local side of leaving: marks the current epoch as one spent outside the tree (when
// the group loads) and forgets the group's MLS state. `not_signed_in` while no account
// database is open.
boost::asio::awaitable<core::CoreResult<void>> leave_local_group(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id);

}  // namespace venlox::engine::groups
