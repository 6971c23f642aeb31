/*
 * Holds the field tables for the group messages: create, update, delete, role change, removal,
 * leaving and lookup by slug. Nothing is sent from here; the wire_record overloads expose the
 * tables, and two helpers turn answer text into typed values. Both helpers reduce a failure to an
 * empty optional, so a caller learns that the answer was unusable but not why. The request tables
 * keep the default wire form, while the updated group and the group preview also accept an array.
 */
#include "venlox/core/ds/group_calls.hpp"

namespace venlox::core {

namespace {

using api::WireField;
using api::WireForms;
using api::field;

constexpr WireField<CreateGroupRequest> kCreateGroupRequestFields[] = {
    field<&CreateGroupRequest::id>("id"),
    field<&CreateGroupRequest::name>("name"),
    field<&CreateGroupRequest::description>("description"),
    field<&CreateGroupRequest::owner_id>("owner_id"),
    field<&CreateGroupRequest::default_text_channel_id>("default_text_channel_id"),
    field<&CreateGroupRequest::default_voice_channel_id>("default_voice_channel_id"),
    field<&CreateGroupRequest::created_at>("created_at")};
constexpr api::WireRecord<CreateGroupRequest> kCreateGroupRequest{"struct CreateGroupRequest", kCreateGroupRequestFields};

// The key strings are what goes on the wire and are separate from the member names, so renaming a
// C++ member leaves the protocol unchanged, while editing a string changes it.
constexpr WireField<UpdateGroupRequest> kUpdateGroupRequestFields[] = {
    field<&UpdateGroupRequest::group_id>("group_id"),
    field<&UpdateGroupRequest::requester_id>("requester_id"),
    field<&UpdateGroupRequest::name>("name"),
    field<&UpdateGroupRequest::description>("description"),
    field<&UpdateGroupRequest::icon_url>("icon_url")};
constexpr api::WireRecord<UpdateGroupRequest> kUpdateGroupRequest{"struct UpdateGroupRequest", kUpdateGroupRequestFields};

constexpr WireField<DeleteGroupRequest> kDeleteGroupRequestFields[] = {
    field<&DeleteGroupRequest::group_id>("group_id"),
    field<&DeleteGroupRequest::requester_id>("requester_id")};
constexpr api::WireRecord<DeleteGroupRequest> kDeleteGroupRequest{"struct DeleteGroupRequest", kDeleteGroupRequestFields};

// The status tag sits beside the group's own fields in one flat record, so read_updated_group can
// check it after a single read. There is no icon_url here, although the update request has one, so
// a changed icon can't be confirmed from this answer.
constexpr WireField<UpdatedGroup> kUpdatedGroupFields[] = {
    field<&UpdatedGroup::status>("status"),
    field<&UpdatedGroup::id>("id"),
    field<&UpdatedGroup::name>("name"),
    field<&UpdatedGroup::description>("description"),
    field<&UpdatedGroup::owner_id>("owner_id"),
    field<&UpdatedGroup::created_at>("created_at")};
constexpr api::WireRecord<UpdatedGroup> kUpdatedGroup{"internally tagged enum UpdatedGroup", kUpdatedGroupFields,
                                                 WireForms::object_or_array};

constexpr WireField<SetMemberRoleRequest> kRoleFields[] = {
    field<&SetMemberRoleRequest::group_id>("group_id"),
    field<&SetMemberRoleRequest::user_id>("user_id"),
    field<&SetMemberRoleRequest::role>("role"),
    field<&SetMemberRoleRequest::requester_id>("requester_id")};
constexpr api::WireRecord<SetMemberRoleRequest> kRole{"struct SetMemberRoleRequest", kRoleFields};

// This has the same two ids as LeaveGroupRequest plus requester_id, which keeps the user being
// removed apart from the one asking.
constexpr WireField<RemoveMemberRequest> kRemoveFields[] = {
    field<&RemoveMemberRequest::group_id>("group_id"),
    field<&RemoveMemberRequest::user_id>("user_id"),
    field<&RemoveMemberRequest::requester_id>("requester_id")};
constexpr api::WireRecord<RemoveMemberRequest> kRemove{"struct RemoveMemberRequest", kRemoveFields};

constexpr WireField<LeaveGroupRequest> kLeaveGroupRequestFields[] = {
    field<&LeaveGroupRequest::group_id>("group_id"),
    field<&LeaveGroupRequest::user_id>("user_id")};
constexpr api::WireRecord<LeaveGroupRequest> kLeaveGroupRequest{"struct LeaveGroupRequest", kLeaveGroupRequestFields};

constexpr WireField<GroupBySlugRequest> kSlugFields[] = {field<&GroupBySlugRequest::slug>("slug")};
constexpr api::WireRecord<GroupBySlugRequest> kSlug{"struct GroupBySlugRequest", kSlugFields};

// GroupPreview has its own table because it is read with array support, while the slug answer's
// own record keeps the default form. The two settings are independent.
constexpr WireField<GroupPreview> kGroupPreviewFields[] = {
    field<&GroupPreview::id>("id"),
    field<&GroupPreview::name>("name"),
    field<&GroupPreview::description>("description")};
constexpr api::WireRecord<GroupPreview> kGroupPreview{"struct GroupPreview", kGroupPreviewFields, WireForms::object_or_array};

constexpr WireField<GroupBySlugResponse> kSlugAnswerFields[] = {field<&GroupBySlugResponse::group>("group")};
// The service answers with an object; no other form of it is read.
constexpr api::WireRecord<GroupBySlugResponse> kSlugAnswer{"struct GroupBySlugResponse", kSlugAnswerFields};

}  // namespace

// These overloads differ just in the tag type. Since that type belongs to venlox::core, an
// unqualified wire_record call with the tag can find them by argument-dependent lookup, even from
// another namespace.
const api::WireRecord<CreateGroupRequest>& wire_record(std::type_identity<CreateGroupRequest>) { return kCreateGroupRequest; }
const api::WireRecord<UpdateGroupRequest>& wire_record(std::type_identity<UpdateGroupRequest>) { return kUpdateGroupRequest; }
const api::WireRecord<DeleteGroupRequest>& wire_record(std::type_identity<DeleteGroupRequest>) { return kDeleteGroupRequest; }
const api::WireRecord<UpdatedGroup>& wire_record(std::type_identity<UpdatedGroup>) { return kUpdatedGroup; }
const api::WireRecord<SetMemberRoleRequest>& wire_record(std::type_identity<SetMemberRoleRequest>) { return kRole; }
const api::WireRecord<RemoveMemberRequest>& wire_record(std::type_identity<RemoveMemberRequest>) { return kRemove; }
const api::WireRecord<LeaveGroupRequest>& wire_record(std::type_identity<LeaveGroupRequest>) { return kLeaveGroupRequest; }
const api::WireRecord<GroupBySlugRequest>& wire_record(std::type_identity<GroupBySlugRequest>) { return kSlug; }
const api::WireRecord<GroupPreview>& wire_record(std::type_identity<GroupPreview>) { return kGroupPreview; }
// A new message type needs a table, a record and an overload like this one, with the matching
// declaration visible to the code that reads or writes it.
const api::WireRecord<GroupBySlugResponse>& wire_record(std::type_identity<GroupBySlugResponse>) {
  return kSlugAnswer;
}

// Text that can't be read and a readable record with another status both give nullopt. For
// example, a full record whose status is "error" is dropped, fields and all.
std::optional<UpdatedGroup> read_updated_group(std::string_view text) {
  auto read = api::read_wire_text<UpdatedGroup>(text);
  // The failed read must be tested first, because looking at status without a value would be
  // undefined behaviour.
  if (!read || read->status != "ok") return std::nullopt;
  return std::move(*read);
}

// Unlike read_updated_group, there is no status to check, so a successful read is returned as it
// stands and the caller inspects the group field itself.
std::optional<GroupBySlugResponse> read_group_by_slug_response(std::string_view text) {
  auto read = api::read_wire_text<GroupBySlugResponse>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace venlox::core
