/*
 * Ties eight notice types to their JSON records, so that the JSON code can find the layout of a
 * notice from its type. Each record pairs a struct label with a field table that is not defined
 * here but comes in through the include. The wire_record overloads then return the records by
 * reference, and no code here sends or decodes a notice.
 */
#include "venlox/core/ds/room_notices.hpp"

namespace venlox::core {

namespace {

// None of these records names a wire form, so they all keep the default of api::WireRecord. A new
// notice needs three things together: a field table, a record here and an overload below.
constexpr api::WireRecord<RoomNotice> kRoomNotice{"struct RoomNotice", kRoomNoticeFields};
constexpr api::WireRecord<GroupNotice> kGroupNotice{"struct GroupNotice", kGroupNoticeFields};
constexpr api::WireRecord<EnrollmentRequestedNotice> kEnrollmentRequested{"struct EnrollmentRequestedNotice",
                                                                          kEnrollmentRequestedNoticeFields};
constexpr api::WireRecord<BotAppApprovalNotice> kBotAppApproval{"struct BotAppApprovalNotice",
                                                                kBotAppApprovalNoticeFields};
constexpr api::WireRecord<ProfileChangedNotice> kProfileChanged{"struct ProfileChangedNotice",
                                                                kProfileChangedNoticeFields};
constexpr api::WireRecord<BotHostApprovalNotice> kBotHostApproval{"struct BotHostApprovalNotice",
                                                                  kBotHostApprovalNoticeFields};
constexpr api::WireRecord<HistoryTransferNotice> kHistoryTransfer{"struct HistoryTransferNotice",
                                                                  kHistoryTransferNoticeFields};
constexpr api::WireRecord<RosterChangedNotice> kRosterChanged{"struct RosterChangedNotice",
                                                              kRosterChangedNoticeFields};

}  // namespace

// Overloads are told apart by the tag type alone, and the tag's value is never read. The records
// are compile-time constants, so returning references to them raises no lifetime or start-up order
// question.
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
const api::WireRecord<BotHostApprovalNotice>& wire_record(std::type_identity<BotHostApprovalNotice>) {
  return kBotHostApproval;
}
const api::WireRecord<HistoryTransferNotice>& wire_record(std::type_identity<HistoryTransferNotice>) {
  return kHistoryTransfer;
}
const api::WireRecord<RosterChangedNotice>& wire_record(std::type_identity<RosterChangedNotice>) {
  return kRosterChanged;
}

}  // namespace venlox::core
