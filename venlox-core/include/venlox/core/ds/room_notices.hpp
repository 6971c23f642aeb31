#pragma once
// The notices published into realtime rooms that the program reads by their "type": the
// service's (into a user's inbox room or a group's room) and the one a member sends when a
// group's roster moves. Declared once here: the service's stand-in and the program's own
// sender write them through these records.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "venlox/api/wire_record.hpp"

namespace venlox::core {

// A notice that carries nothing but its type: "channel_mutes_changed", "read_cursors_changed",
// "verifications_changed" (each tells the user's devices to read that record again).
struct RoomNotice {
  std::string type;
};

// A change to one group: "group_aliases_changed", "bots_changed".
struct GroupNotice {
  std::string type;
  std::string group_id;
};

struct EnrollmentRequestedNotice {
  std::string type = "enrollment_requested";
  std::string request_id;
  std::string new_device_id;
  std::optional<std::string> link_id;
};

struct BotAppApprovalNotice {
  std::string type = "bot_app_approval";
  std::string bot_user_id;
  std::string group_id;
  std::int64_t seq = 0;
};

struct ProfileChangedNotice {
  std::string type = "profile_changed";
  std::string user_id;
};

// A history transfer moved on ("event": what happened to it).
struct HistoryTransferNotice {
  std::string type = "history_transfer";
  std::string transfer_id;
  std::string event;
};

// A group's members changed between two epochs.
struct RosterChangedNotice {
  std::string type = "roster_changed";
  std::string conversation_id;
  std::uint64_t epoch_before = 0;
  std::uint64_t epoch_after = 0;
};

const api::WireRecord<RoomNotice>& wire_record(std::type_identity<RoomNotice>);
const api::WireRecord<GroupNotice>& wire_record(std::type_identity<GroupNotice>);
const api::WireRecord<EnrollmentRequestedNotice>& wire_record(std::type_identity<EnrollmentRequestedNotice>);
const api::WireRecord<BotAppApprovalNotice>& wire_record(std::type_identity<BotAppApprovalNotice>);
const api::WireRecord<ProfileChangedNotice>& wire_record(std::type_identity<ProfileChangedNotice>);
const api::WireRecord<HistoryTransferNotice>& wire_record(std::type_identity<HistoryTransferNotice>);
const api::WireRecord<RosterChangedNotice>& wire_record(std::type_identity<RosterChangedNotice>);

}  // namespace venlox::core
