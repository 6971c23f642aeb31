#include "venlox/core/ds/room_notices.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<RoomNotice> kRoomNoticeFields[] = {field<&RoomNotice::type>("type")};
constexpr api::WireRecord<RoomNotice> kRoomNotice{"struct RoomNotice", kRoomNoticeFields};

constexpr WireField<GroupNotice> kGroupNoticeFields[] = {field<&GroupNotice::type>("type"),
                                                         field<&GroupNotice::group_id>("group_id")};
constexpr api::WireRecord<GroupNotice> kGroupNotice{"struct GroupNotice", kGroupNoticeFields};

constexpr WireField<EnrollmentRequestedNotice> kEnrollmentRequestedFields[] = {
    field<&EnrollmentRequestedNotice::type>("type"), field<&EnrollmentRequestedNotice::request_id>("request_id"),
    field<&EnrollmentRequestedNotice::new_device_id>("new_device_id"),
    field<&EnrollmentRequestedNotice::link_id>("link_id")};
constexpr api::WireRecord<EnrollmentRequestedNotice> kEnrollmentRequested{"struct EnrollmentRequestedNotice",
                                                                          kEnrollmentRequestedFields};

constexpr WireField<BotAppApprovalNotice> kBotAppApprovalFields[] = {
    field<&BotAppApprovalNotice::type>("type"), field<&BotAppApprovalNotice::bot_user_id>("bot_user_id"),
    field<&BotAppApprovalNotice::group_id>("group_id"), field<&BotAppApprovalNotice::seq>("seq")};
constexpr api::WireRecord<BotAppApprovalNotice> kBotAppApproval{"struct BotAppApprovalNotice", kBotAppApprovalFields};

constexpr WireField<ProfileChangedNotice> kProfileChangedFields[] = {field<&ProfileChangedNotice::type>("type"),
                                                                     field<&ProfileChangedNotice::user_id>("user_id")};
constexpr api::WireRecord<ProfileChangedNotice> kProfileChanged{"struct ProfileChangedNotice", kProfileChangedFields};

constexpr WireField<HistoryTransferNotice> kHistoryTransferFields[] = {
    field<&HistoryTransferNotice::type>("type"), field<&HistoryTransferNotice::transfer_id>("transfer_id"),
    field<&HistoryTransferNotice::event>("event")};
constexpr api::WireRecord<HistoryTransferNotice> kHistoryTransfer{"struct HistoryTransferNotice",
                                                                  kHistoryTransferFields};

constexpr WireField<RosterChangedNotice> kRosterChangedFields[] = {
    field<&RosterChangedNotice::type>("type"), field<&RosterChangedNotice::conversation_id>("conversation_id"),
    field<&RosterChangedNotice::epoch_before>("epoch_before"), field<&RosterChangedNotice::epoch_after>("epoch_after")};
constexpr api::WireRecord<RosterChangedNotice> kRosterChanged{"struct RosterChangedNotice", kRosterChangedFields};

}  // namespace

const api::WireRecord<RoomNotice>& wire_record(std::type_identity<RoomNotice>) { return kRoomNotice; }
const api::WireRecord<GroupNotice>& wire_record(std::type_identity<GroupNotice>) { return kGroupNotice; }
const api::WireRecord<EnrollmentRequestedNotice>& wire_record(std::type_identity<EnrollmentRequestedNotice>) {
  return kEnrollmentRequested;
}
const api::WireRecord<BotAppApprovalNotice>& wire_record(std::type_identity<BotAppApprovalNotice>) {
  return kBotAppApproval;
}
const api::WireRecord<ProfileChangedNotice>& wire_record(std::type_identity<ProfileChangedNotice>) {
  return kProfileChanged;
}
const api::WireRecord<HistoryTransferNotice>& wire_record(std::type_identity<HistoryTransferNotice>) {
  return kHistoryTransfer;
}
const api::WireRecord<RosterChangedNotice>& wire_record(std::type_identity<RosterChangedNotice>) {
  return kRosterChanged;
}

}  // namespace venlox::core
