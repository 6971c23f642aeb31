#pragma once
// Who may do what in a group. No role is kept on the device: each check asks the delivery
// service's directory at the moment of the command (one signed read) and decides from its
// answer. A role text that is exactly "admin" makes an administrator; any other role text
// a plain member; no role text at all means the user is not a member.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::groups {

enum class GroupRole { admin, member };

// None: not a member.
using RoleLookup = std::optional<GroupRole>;

// "admin" (byte for byte) is admin; any other text member; none not a member.
RoleLookup role_from_text(const std::optional<std::string>& role);

// The coded refusal of a member without the admin role: detail "only group admins can "
// and the action.
core::CoreError group_admin_only(std::string_view action);

// The requester's role, from the role-only directory read of the group. The read's errors
// (transport, status, decoding) pass up unchanged.
boost::asio::awaitable<core::CoreResult<RoleLookup>> fetch_group_role(std::shared_ptr<core::AppState> state,
                                                                      std::string group_id, std::string user_id);

// Success for an administrator; `group_admin_only` with the action (a static text) for a
// member; `not_group_member` for anyone else.
boost::asio::awaitable<core::CoreResult<void>> require_group_admin(std::shared_ptr<core::AppState> state,
                                                                   std::string group_id, std::string user_id,
                                                                   std::string_view action);

// The role of a member, or `not_group_member`.
core::CoreResult<GroupRole> require_group_member(const RoleLookup& lookup);

// Another user's role inside a directory record already read: the first entry of
// `members` with the same id decides; none when the user is not listed.
RoleLookup find_member_role(const core::DirectoryGroupResponse& record, std::string_view user_id);

}  // namespace venlox::engine::groups
