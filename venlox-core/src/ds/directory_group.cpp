/*
 * Reads a group's directory entry from the server, either in full or for the role only. The tables
 * describe the request, the response and the records for members, invite links, join requests,
 * emoji and invites. read_directory_group and fetch_directory_group differ only in the request
 * they build; both go through ds_read_directory_group, which posts it, takes the answer as text
 * and decodes it through the response record.
 */
#include "venlox/core/ds/directory_group.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kDirectoryGroupPath = "/v1/directory/group";

using api::Absent;
using api::WireField;
using api::WireForms;
using api::field;

// Requests carry every key; a reader takes absent flags and lists as false and empty.
constexpr WireField<DirectoryGroupRequest> kDirectoryGroupRequestFields[] = {
    field<&DirectoryGroupRequest::group_id>("group_id"),
    field<&DirectoryGroupRequest::user_id>("user_id"),
    field<&DirectoryGroupRequest::role_only>("role_only", Absent::or_default),
    field<&DirectoryGroupRequest::want_emoji>("want_emoji", Absent::or_default),
    field<&DirectoryGroupRequest::want_invites>("want_invites", Absent::or_default)};
// Unlike the records read from answers below, this one does not ask for
// WireForms::object_or_array.
constexpr api::WireRecord<DirectoryGroupRequest> kDirectoryGroupRequest{"struct DirectoryGroupRequest", kDirectoryGroupRequestFields};

// Only is_bot may be left out, in which case the member reads as not a bot. The other keys have no
// such mark.
constexpr WireField<GroupMemberWire> kMemberFields[] = {
    field<&GroupMemberWire::user_id>("user_id"),
    field<&GroupMemberWire::username>("username"),
    field<&GroupMemberWire::preferred_name>("preferred_name"),
    field<&GroupMemberWire::avatar_url>("avatar_url"),
    field<&GroupMemberWire::role>("role"),
    field<&GroupMemberWire::joined_at>("joined_at"),
    field<&GroupMemberWire::is_bot>("is_bot", Absent::or_default)};
// The record may arrive as an object or as an array. An array carries no key names, so the order
// of the table is what gives its elements meaning; moving a line or inserting one in the middle
// would change how arrays are read.
constexpr api::WireRecord<GroupMemberWire> kMember{"struct GroupMemberWire", kMemberFields, WireForms::object_or_array};

// No key here is marked Absent::or_default, so a missing is_live is not quietly read as false.
constexpr WireField<InviteLinkWire> kInviteLinkFields[] = {
    field<&InviteLinkWire::id>("id"),
    field<&InviteLinkWire::created_at>("created_at"),
    field<&InviteLinkWire::creator_username>("creator_username"),
    field<&InviteLinkWire::expires_at>("expires_at"),
    field<&InviteLinkWire::max_uses>("max_uses"),
    field<&InviteLinkWire::uses>("uses"),
    field<&InviteLinkWire::revoked_at>("revoked_at"),
    field<&InviteLinkWire::is_live>("is_live")};
constexpr api::WireRecord<InviteLinkWire> kInviteLink{"struct InviteLinkWire", kInviteLinkFields,
                                                      WireForms::object_or_array};

// Both the id and the username of the requester are carried, so a join request can be shown
// without looking up the user.
constexpr WireField<JoinRequestWire> kJoinRequestFields[] = {
    field<&JoinRequestWire::id>("id"),
    field<&JoinRequestWire::group_id>("group_id"),
    field<&JoinRequestWire::requester_id>("requester_id"),
    field<&JoinRequestWire::requester_username>("requester_username"),
    field<&JoinRequestWire::status>("status"),
    field<&JoinRequestWire::created_at>("created_at")};
constexpr api::WireRecord<JoinRequestWire> kJoinRequest{"struct JoinRequestWire", kJoinRequestFields,
                                                        WireForms::object_or_array};

// The image itself is not in the record; content_hash, content_type and size_bytes describe it.
constexpr WireField<CustomEmojiWire> kEmojiFields[] = {
    field<&CustomEmojiWire::group_id>("group_id"),
    field<&CustomEmojiWire::group_name>("group_name"),
    field<&CustomEmojiWire::shortcode>("shortcode"),
    field<&CustomEmojiWire::content_hash>("content_hash"),
    field<&CustomEmojiWire::content_type>("content_type"),
    field<&CustomEmojiWire::animated>("animated"),
    field<&CustomEmojiWire::size_bytes>("size_bytes"),
    field<&CustomEmojiWire::created_by>("created_by")};
constexpr api::WireRecord<CustomEmojiWire> kEmoji{"struct CustomEmojiWire", kEmojiFields, WireForms::object_or_array};

// These are invites addressed to one named user, with an invitee and an inviter, while
// InviteLinkWire describes links that carry a use count.
constexpr WireField<GroupInviteWire> kInviteFields[] = {
    field<&GroupInviteWire::id>("id"),
    field<&GroupInviteWire::invitee_id>("invitee_id"),
    field<&GroupInviteWire::invitee_username>("invitee_username"),
    field<&GroupInviteWire::invitee_preferred_name>("invitee_preferred_name"),
    field<&GroupInviteWire::inviter_id>("inviter_id"),
    field<&GroupInviteWire::inviter_username>("inviter_username"),
    field<&GroupInviteWire::created_at>("created_at")};
constexpr api::WireRecord<GroupInviteWire> kInvite{"struct GroupInviteWire", kInviteFields, WireForms::object_or_array};

// categories, emoji and invites fall back to empty when the server leaves them out. A new key that
// some servers may not send yet needs the same Absent::or_default mark, or their answers would
// lack a default for it.
constexpr WireField<DirectoryGroupResponse> kDirectoryGroupResponseFields[] = {
    field<&DirectoryGroupResponse::group_id>("group_id"),
    field<&DirectoryGroupResponse::exists>("exists"),
    field<&DirectoryGroupResponse::authorized>("authorized"),
    field<&DirectoryGroupResponse::role>("role"),
    field<&DirectoryGroupResponse::group>("group"),
    field<&DirectoryGroupResponse::channels>("channels"),
    field<&DirectoryGroupResponse::categories>("categories", Absent::or_default),
    field<&DirectoryGroupResponse::members>("members"),
    field<&DirectoryGroupResponse::invite_links>("invite_links"),
    field<&DirectoryGroupResponse::join_requests>("join_requests"),
    field<&DirectoryGroupResponse::emoji>("emoji", Absent::or_default),
    field<&DirectoryGroupResponse::invites>("invites", Absent::or_default)};
constexpr api::WireRecord<DirectoryGroupResponse> kDirectoryGroupResponse{"struct DirectoryGroupResponse", kDirectoryGroupResponseFields,
                                                            WireForms::object_or_array};
}  // namespace

// Each overload is chosen by its empty tag argument and returns a record with static storage, so
// callers may keep the reference.
const api::WireRecord<DirectoryGroupRequest>& wire_record(std::type_identity<DirectoryGroupRequest>) { return kDirectoryGroupRequest; }
const api::WireRecord<GroupMemberWire>& wire_record(std::type_identity<GroupMemberWire>) { return kMember; }
const api::WireRecord<InviteLinkWire>& wire_record(std::type_identity<InviteLinkWire>) { return kInviteLink; }
const api::WireRecord<JoinRequestWire>& wire_record(std::type_identity<JoinRequestWire>) { return kJoinRequest; }
const api::WireRecord<CustomEmojiWire>& wire_record(std::type_identity<CustomEmojiWire>) { return kEmoji; }
const api::WireRecord<GroupInviteWire>& wire_record(std::type_identity<GroupInviteWire>) { return kInvite; }
const api::WireRecord<DirectoryGroupResponse>& wire_record(std::type_identity<DirectoryGroupResponse>) {
  return kDirectoryGroupResponse;
}

api::ordered_json to_json(const DirectoryGroupRequest& request) { return api::to_wire_json(request); }

// The reader handed to decode_answer. A mismatch is reported through failed, so the returned
// struct counts only while that flag is unset.
DirectoryGroupResponse read_directory_group_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<DirectoryGroupResponse>(value, failed);
}

// The shared path for both kinds of read. An error from sending or from the status check returns
// before decoding, so decode_answer only sees text from a successful call.
asio::awaitable<CoreResult<DirectoryGroupResponse>> ds_read_directory_group(std::shared_ptr<AppState> state,
                                                                             DirectoryGroupRequest request) {
  const std::string path(kDirectoryGroupPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Read, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<DirectoryGroupResponse>(kDirectoryGroupPath, *text, read_directory_group_response);
}

// The full read. role_only and want_invites are not named, so they keep the defaults of the
// struct; want_emoji comes from the caller.
asio::awaitable<CoreResult<DirectoryGroupResponse>> read_directory_group(std::shared_ptr<AppState> state,
                                                                          std::string group_id, std::string user_id,
                                                                          bool want_emoji) {
  // Designated initializers must follow the order in which the struct declares its members, so a
  // reordering there breaks this line at compile time.
  DirectoryGroupRequest request{.group_id = std::move(group_id), .user_id = std::move(user_id), .want_emoji = want_emoji};
  auto ds_read_directory_group_call = ds_read_directory_group(state, std::move(request));
  co_return co_await std::move(ds_read_directory_group_call);
}

// Sets role_only and leaves the emoji and invite flags at their defaults. The result has the same
// type as the full read, so callers should rely on the role fields and not take an empty list to
// mean that the group has none.
asio::awaitable<CoreResult<DirectoryGroupResponse>> fetch_directory_group(std::shared_ptr<AppState> state,
                                                                           std::string group_id, std::string user_id) {
  DirectoryGroupRequest request{.group_id = std::move(group_id), .user_id = std::move(user_id), .role_only = true};
  auto ds_read_directory_group_call = ds_read_directory_group(state, std::move(request));
  co_return co_await std::move(ds_read_directory_group_call);
}

}  // namespace venlox::core
