/*
 * Turns the role text of directory answers into a GroupRole and checks roles against it. An empty
 * RoleLookup stands for having no role in the group and is kept apart from a failed read.
 */
#include "venlox/engine/groups/authz.hpp"

#include <fmt/core.h>

#include "venlox/core/ds/directory_group.hpp"

namespace venlox::engine::groups {

namespace asio = boost::asio;

// Only the exact text "admin" gives admin. Any other text, such as "Admin" or a role unknown here,
// counts as member, so an unexpected value never raises a user's rights.
RoleLookup role_from_text(const std::optional<std::string>& role) {
  if (!role) return std::nullopt;
  return *role == "admin" ? GroupRole::admin : GroupRole::member;
}

// The action completes the sentence: "update channels" gives "only group admins can update
// channels".
core::CoreError group_admin_only(std::string_view action) {
  return core::CoreError::user_detail(core::CoreErrorCode::GroupAdminOnly,
                                      fmt::format("only group admins can {}", action));
}

asio::awaitable<core::CoreResult<RoleLookup>> fetch_group_role(std::shared_ptr<core::AppState> state,
                                                               std::string group_id, std::string user_id) {
  auto read_call = core::fetch_directory_group(std::move(state), std::move(group_id), std::move(user_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return role_from_text(answer->role);
}

asio::awaitable<core::CoreResult<void>> require_group_admin(std::shared_ptr<core::AppState> state,
                                                            std::string group_id, std::string user_id,
                                                            std::string_view action) {
  // The view does not own its text, so a copy is kept for the error built after the await.
  const std::string action_text(action);
  auto role_call = fetch_group_role(std::move(state), std::move(group_id), std::move(user_id));
  auto role = co_await std::move(role_call);
  if (!role) co_return std::unexpected(std::move(role.error()));
  // The outer result tells whether the read worked, the inner optional whether there is a role.
  if (!*role) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
  if (**role != GroupRole::admin) co_return std::unexpected(group_admin_only(action_text));
  co_return core::CoreResult<void>{};
}

// Works on a role already looked up, so it makes no call of its own.
core::CoreResult<GroupRole> require_group_member(const RoleLookup& lookup) {
  if (!lookup) return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
  return *lookup;
}

// Gives nullopt both for a user who is not listed and for a member listed without a role.
RoleLookup find_member_role(const core::DirectoryGroupResponse& record, std::string_view user_id) {
  for (const auto& member : record.members) {
    if (member.user_id == user_id) return role_from_text(member.role);
  }
  return std::nullopt;
}

}  // namespace venlox::engine::groups
