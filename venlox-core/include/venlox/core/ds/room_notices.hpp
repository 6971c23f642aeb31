#pragma once
// The notices published into realtime rooms that the program reads by their "type": the
// service's (into a user's inbox room or a group's room) and the one a member sends when a
// group's roster moves. Declared once here: the service's stand-in and the program's own
// sender write them through these records, and the program's reader of room packets takes
// each notice's type and keys from them. The field tables are in the header so that the
// reader's own table (how each key is read) is paired with them when it is compiled.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"

namespace venlox::core {

// A notice that carries nothing but its type; each tells the user's devices to read that
// record again.
struct RoomNotice {
  static constexpr std::string_view kChannelMutesChanged = "channel_mutes_changed";
  static constexpr std::string_view kReadCursorsChanged = "read_cursors_changed";
  static constexpr std::string_view kVerificationsChanged = "verifications_changed";
  std::string type;
};

// A change to one group.
struct GroupNotice {
  static constexpr std::string_view kGroupAliasesChanged = "group_aliases_changed";
  static constexpr std::string_view kBotsChanged = "bots_changed";
  std::string type;
  std::string group_id;
};

struct EnrollmentRequestedNotice {
  static constexpr std::string_view kType = "enrollment_requested";
  std::string type{kType};
  std::string request_id;
  std::string new_device_id;
  std::optional<std::string> link_id;
};

struct BotAppApprovalNotice {
  static constexpr std::string_view kType = "bot_app_approval";
  std::string type{kType};
  std::string bot_user_id;
  std::string group_id;
  std::int64_t seq = 0;
};

struct ProfileChangedNotice {
  static constexpr std::string_view kType = "profile_changed";
  std::string type{kType};
  std::string user_id;
};

// A bot host's pairing request was approved.
struct BotHostApprovalNotice {
  static constexpr std::string_view kType = "bot_host_approval";
  std::string type{kType};
  std::string request_id;
};

// A history transfer moved on ("event": what happened to it).
struct HistoryTransferNotice {
  static constexpr std::string_view kType = "history_transfer";
  std::string type{kType};
  std::string transfer_id;
  std::string event;
};

// A group's members changed between two epochs.
struct RosterChangedNotice {
  static constexpr std::string_view kType = "roster_changed";
  std::string type{kType};
  std::string conversation_id;
  std::uint64_t epoch_before = 0;
  std::uint64_t epoch_after = 0;
};

// The types only the service publishes; it refuses a member's packet of one of them, and the
// program takes them only from the service's own participants. "roster_changed" is not one:
// a member that commits sends it too.
inline constexpr std::string_view kServiceNoticeTypes[] = {
    EnrollmentRequestedNotice::kType,  RoomNotice::kChannelMutesChanged,  GroupNotice::kGroupAliasesChanged,
    ProfileChangedNotice::kType,       RoomNotice::kReadCursorsChanged,   RoomNotice::kVerificationsChanged,
    HistoryTransferNotice::kType,      BotHostApprovalNotice::kType,      BotAppApprovalNotice::kType,
    GroupNotice::kBotsChanged};

// Each notice's keys in writing order, "type" first.
inline constexpr api::WireField<RoomNotice> kRoomNoticeFields[] = {api::field<&RoomNotice::type>("type")};
inline constexpr api::WireField<GroupNotice> kGroupNoticeFields[] = {api::field<&GroupNotice::type>("type"),
                                                                     api::field<&GroupNotice::group_id>("group_id")};
inline constexpr api::WireField<EnrollmentRequestedNotice> kEnrollmentRequestedNoticeFields[] = {
    api::field<&EnrollmentRequestedNotice::type>("type"),
    api::field<&EnrollmentRequestedNotice::request_id>("request_id"),
    api::field<&EnrollmentRequestedNotice::new_device_id>("new_device_id"),
    api::field<&EnrollmentRequestedNotice::link_id>("link_id")};
inline constexpr api::WireField<BotAppApprovalNotice> kBotAppApprovalNoticeFields[] = {
    api::field<&BotAppApprovalNotice::type>("type"), api::field<&BotAppApprovalNotice::bot_user_id>("bot_user_id"),
    api::field<&BotAppApprovalNotice::group_id>("group_id"), api::field<&BotAppApprovalNotice::seq>("seq")};
inline constexpr api::WireField<ProfileChangedNotice> kProfileChangedNoticeFields[] = {
    api::field<&ProfileChangedNotice::type>("type"), api::field<&ProfileChangedNotice::user_id>("user_id")};
inline constexpr api::WireField<BotHostApprovalNotice> kBotHostApprovalNoticeFields[] = {
    api::field<&BotHostApprovalNotice::type>("type"), api::field<&BotHostApprovalNotice::request_id>("request_id")};
inline constexpr api::WireField<HistoryTransferNotice> kHistoryTransferNoticeFields[] = {
    api::field<&HistoryTransferNotice::type>("type"), api::field<&HistoryTransferNotice::transfer_id>("transfer_id"),
    api::field<&HistoryTransferNotice::event>("event")};
inline constexpr api::WireField<RosterChangedNotice> kRosterChangedNoticeFields[] = {
    api::field<&RosterChangedNotice::type>("type"),
    api::field<&RosterChangedNotice::conversation_id>("conversation_id"),
    api::field<&RosterChangedNotice::epoch_before>("epoch_before"),
    api::field<&RosterChangedNotice::epoch_after>("epoch_after")};

const api::WireRecord<RoomNotice>& wire_record(std::type_identity<RoomNotice>);
const api::WireRecord<GroupNotice>& wire_record(std::type_identity<GroupNotice>);
const api::WireRecord<EnrollmentRequestedNotice>& wire_record(std::type_identity<EnrollmentRequestedNotice>);
const api::WireRecord<BotAppApprovalNotice>& wire_record(std::type_identity<BotAppApprovalNotice>);
const api::WireRecord<ProfileChangedNotice>& wire_record(std::type_identity<ProfileChangedNotice>);
const api::WireRecord<BotHostApprovalNotice>& wire_record(std::type_identity<BotHostApprovalNotice>);
const api::WireRecord<HistoryTransferNotice>& wire_record(std::type_identity<HistoryTransferNotice>);
const api::WireRecord<RosterChangedNotice>& wire_record(std::type_identity<RosterChangedNotice>);

}  // namespace venlox::core
