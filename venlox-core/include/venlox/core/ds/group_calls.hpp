#pragma once
// The delivery service's group administration records: creating, updating and deleting a
// group, changing a member's role, removing a member, leaving, and finding a group by its
// slug. Requests carry every key in declared order; the client and the testbed read and
// write them by the same declarations.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core {

inline constexpr std::string_view kGroupsCreatePath = "/v1/groups/create";
inline constexpr std::string_view kGroupsUpdatePath = "/v1/groups/update";
inline constexpr std::string_view kGroupsDeletePath = "/v1/groups/delete";
inline constexpr std::string_view kGroupsLeavePath = "/v1/groups/leave";
inline constexpr std::string_view kMembersRolePath = "/v1/members/role";
inline constexpr std::string_view kMembersRemovePath = "/v1/members/remove";
inline constexpr std::string_view kGroupBySlugPath = "/v1/directory/group-by-slug";

struct CreateGroupRequest {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owner_id;
  std::optional<std::string> default_text_channel_id;
  std::optional<std::string> default_voice_channel_id;
  std::string created_at;
};

// A none value leaves that property as it is.
struct UpdateGroupRequest {
  std::string group_id;
  std::optional<std::string> requester_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> icon_url;
};

struct DeleteGroupRequest {
  std::string group_id;
  std::optional<std::string> requester_id;
};

// The answer of an update, tagged by "status" (anywhere in the object; first in the array
// form). "ok" is the only tag there is.
struct UpdatedGroup {
  std::string status;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string owner_id;
  std::string created_at;
};

struct SetMemberRoleRequest {
  std::string group_id;
  std::string user_id;
  std::string role;
  std::optional<std::string> requester_id;
};

struct RemoveMemberRequest {
  std::string group_id;
  std::string user_id;
  std::optional<std::string> requester_id;
};

struct LeaveGroupRequest {
  std::string group_id;
  std::optional<std::string> user_id;
};

struct GroupBySlugRequest {
  std::string slug;
};

struct GroupPreview {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const GroupPreview&, const GroupPreview&) = default;
};

// `group` none (absent or null) when no group bears the slug.
struct GroupBySlugResponse {
  std::optional<GroupPreview> group;
};

const api::WireRecord<CreateGroupRequest>& wire_record(std::type_identity<CreateGroupRequest>);
const api::WireRecord<UpdateGroupRequest>& wire_record(std::type_identity<UpdateGroupRequest>);
const api::WireRecord<DeleteGroupRequest>& wire_record(std::type_identity<DeleteGroupRequest>);
const api::WireRecord<UpdatedGroup>& wire_record(std::type_identity<UpdatedGroup>);
const api::WireRecord<SetMemberRoleRequest>& wire_record(std::type_identity<SetMemberRoleRequest>);
const api::WireRecord<RemoveMemberRequest>& wire_record(std::type_identity<RemoveMemberRequest>);
const api::WireRecord<LeaveGroupRequest>& wire_record(std::type_identity<LeaveGroupRequest>);
const api::WireRecord<GroupBySlugRequest>& wire_record(std::type_identity<GroupBySlugRequest>);
const api::WireRecord<GroupPreview>& wire_record(std::type_identity<GroupPreview>);
const api::WireRecord<GroupBySlugResponse>& wire_record(std::type_identity<GroupBySlugResponse>);

// An update answer from its text: none when it does not read, lacks a required key, repeats
// one, or carries a tag other than "ok".
std::optional<UpdatedGroup> read_updated_group(std::string_view text);
// A slug look-up answer from its text; none when it does not read.
std::optional<GroupBySlugResponse> read_group_by_slug_response(std::string_view text);

}  // namespace venlox::core
