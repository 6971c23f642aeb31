/*
 * Ties the directory's record types to their JSON keys and reads the bootstrap answer through
 * those ties. A type's field table goes into a WireRecord, and a wire_record overload hands that
 * record out for the matching std::type_identity tag. read_directory_bootstrap_response names
 * DirectoryBootstrapResponse as the type and passes the text to api::read_wire_text. What stands
 * here is constant data and functions without state of their own, so no call has to come before
 * another.
 */
#include "venlox/core/ds/directory_records.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::WireField;
using api::WireForms;
using api::field;

// The member is a template argument and the key a plain string. Renaming a member without changing
// its entry fails to compile, while a misspelt key compiles and shows up only when JSON is
// handled.
constexpr WireField<GroupWire> kGroupFields[] = {
    field<&GroupWire::id>("id"),           field<&GroupWire::name>("name"),
    field<&GroupWire::description>("description"), field<&GroupWire::owner_id>("owner_id"),
    field<&GroupWire::created_at>("created_at")};
// The table has to stand above this line, since the record is built from it at compile time. With
// object_or_array, treat the order of entries in kGroupFields as part of the format: an array has
// positions in place of keys.
constexpr api::WireRecord<GroupWire> kGroup{"struct GroupWire", kGroupFields, WireForms::object_or_array};

constexpr WireField<ChannelWire> kChannelFields[] = {
    field<&ChannelWire::id>("id"),
    field<&ChannelWire::group_id>("group_id"),
    field<&ChannelWire::name>("name"),
    field<&ChannelWire::description>("description"),
    field<&ChannelWire::channel_type>("channel_type"),
    field<&ChannelWire::category_id>("category_id")};
constexpr api::WireRecord<ChannelWire> kChannel{"struct ChannelWire", kChannelFields, WireForms::object_or_array};

constexpr WireField<ChannelCategoryWire> kCategoryFields[] = {field<&ChannelCategoryWire::id>("id"),
                                                              field<&ChannelCategoryWire::group_id>("group_id"),
                                                              field<&ChannelCategoryWire::name>("name")};
constexpr api::WireRecord<ChannelCategoryWire> kCategory{"struct ChannelCategoryWire", kCategoryFields,
                                                         WireForms::object_or_array};

// The group record's own keys stand in the same object as its channels and role.
constexpr WireField<GroupWithChannelsWire> kGroupWithChannelsFields[] = {
    api::flatten<&GroupWithChannelsWire::group>(), field<&GroupWithChannelsWire::channels>("channels"),
    field<&GroupWithChannelsWire::role>("role"),
    field<&GroupWithChannelsWire::categories>("categories", Absent::or_default)};
// No WireForms argument is given, unlike for the group, channel and category records, so this one
// keeps the WireRecord default.
constexpr api::WireRecord<GroupWithChannelsWire> kGroupWithChannels{"struct GroupWithChannelsWire",
                                                                    kGroupWithChannelsFields};

constexpr WireField<DmMemberWire> kDmMemberFields[] = {
    field<&DmMemberWire::user_id>("user_id"),     field<&DmMemberWire::username>("username"),
    field<&DmMemberWire::preferred_name>("preferred_name"), field<&DmMemberWire::avatar_url>("avatar_url"),
    field<&DmMemberWire::added_by>("added_by"),   field<&DmMemberWire::added_at>("added_at"),
    field<&DmMemberWire::accepted_at>("accepted_at")};
constexpr api::WireRecord<DmMemberWire> kDmMember{"struct DmMemberWire", kDmMemberFields};

constexpr WireField<DmChannelWire> kDmChannelFields[] = {
    field<&DmChannelWire::id>("id"), field<&DmChannelWire::created_by>("created_by"),
    field<&DmChannelWire::created_at>("created_at"), field<&DmChannelWire::members>("members")};
constexpr api::WireRecord<DmChannelWire> kDmChannel{"struct DmChannelWire", kDmChannelFields};

constexpr WireField<PendingInviteWire> kPendingInviteFields[] = {
    field<&PendingInviteWire::id>("id"),
    field<&PendingInviteWire::group_id>("group_id"),
    field<&PendingInviteWire::group_name>("group_name"),
    field<&PendingInviteWire::inviter_id>("inviter_id"),
    field<&PendingInviteWire::inviter_username>("inviter_username"),
    field<&PendingInviteWire::created_at>("created_at")};
constexpr api::WireRecord<PendingInviteWire> kPendingInvite{"struct PendingInviteWire", kPendingInviteFields};

constexpr WireField<BlockedUserWire> kBlockedUserFields[] = {field<&BlockedUserWire::user_id>("user_id"),
                                                             field<&BlockedUserWire::username>("username"),
                                                             field<&BlockedUserWire::blocked_at>("blocked_at")};
constexpr api::WireRecord<BlockedUserWire> kBlockedUser{"struct BlockedUserWire", kBlockedUserFields};

// None of the six entries carries an Absent setting, in contrast to categories in
// kGroupWithChannelsFields. A new key that some answers may lack needs a deliberate choice here.
constexpr WireField<DirectoryBootstrapResponse> kBootstrapFields[] = {
    field<&DirectoryBootstrapResponse::groups>("groups"),
    field<&DirectoryBootstrapResponse::dms>("dms"),
    field<&DirectoryBootstrapResponse::dm_requests>("dm_requests"),
    field<&DirectoryBootstrapResponse::pending_invites>("pending_invites"),
    field<&DirectoryBootstrapResponse::blocks>("blocks"),
    field<&DirectoryBootstrapResponse::preferences>("preferences")};
constexpr api::WireRecord<DirectoryBootstrapResponse> kBootstrap{"struct DirectoryBootstrapResponse",
                                                                 kBootstrapFields};

}  // namespace

// Functions cannot be overloaded on return type alone, so the empty type_identity argument picks
// the record. The reference is to a namespace-scope constant that lives as long as the program, so
// a caller may keep it.
const api::WireRecord<GroupWire>& wire_record(std::type_identity<GroupWire>) { return kGroup; }
const api::WireRecord<ChannelWire>& wire_record(std::type_identity<ChannelWire>) { return kChannel; }
const api::WireRecord<ChannelCategoryWire>& wire_record(std::type_identity<ChannelCategoryWire>) { return kCategory; }
const api::WireRecord<GroupWithChannelsWire>& wire_record(std::type_identity<GroupWithChannelsWire>) {
  return kGroupWithChannels;
}
const api::WireRecord<DmMemberWire>& wire_record(std::type_identity<DmMemberWire>) { return kDmMember; }
const api::WireRecord<DmChannelWire>& wire_record(std::type_identity<DmChannelWire>) { return kDmChannel; }
const api::WireRecord<PendingInviteWire>& wire_record(std::type_identity<PendingInviteWire>) { return kPendingInvite; }
const api::WireRecord<BlockedUserWire>& wire_record(std::type_identity<BlockedUserWire>) { return kBlockedUser; }
const api::WireRecord<DirectoryBootstrapResponse>& wire_record(std::type_identity<DirectoryBootstrapResponse>) {
  return kBootstrap;
}
// A failure comes back as the JsonError inside the expected, with no partly filled response beside
// it.
std::expected<DirectoryBootstrapResponse, api::JsonError> read_directory_bootstrap_response(std::string_view text) {
  return api::read_wire_text<DirectoryBootstrapResponse>(text);
}

}  // namespace venlox::core
