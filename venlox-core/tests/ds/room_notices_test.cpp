// The notices published into realtime rooms and the service's answers the program reads by
// their status, each written with its keys in order as the service's stand-in writes them.
#include <gtest/gtest.h>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/file_keystate_calls.hpp"
#include "venlox/core/ds/invite_calls.hpp"
#include "venlox/core/ds/pin_calls.hpp"
#include "venlox/core/ds/room_notices.hpp"

namespace venlox::core {
namespace {

TEST(RoomNotices, EachIsWrittenWithItsKeysInOrder) {
  // RoomNotice and GroupNotice take their type from the caller, while the other records supply
  // their own, so those cases leave it out. An enrollment notice without a link still writes
  // link_id as null. Sequence and epoch numbers are plain JSON numbers, and -4 keeps its sign.
  const std::pair<api::ordered_json, std::string> cases[] = {
      {api::to_wire_json(RoomNotice{.type = "read_cursors_changed"}), R"({"type":"read_cursors_changed"})"},
      {api::to_wire_json(GroupNotice{.type = "bots_changed", .group_id = "g1"}), R"({"type":"bots_changed","group_id":"g1"})"},
      {api::to_wire_json(EnrollmentRequestedNotice{.request_id = "r1", .new_device_id = "d2"}),
       R"({"type":"enrollment_requested","request_id":"r1","new_device_id":"d2","link_id":null})"},
      {api::to_wire_json(EnrollmentRequestedNotice{.request_id = "r1", .new_device_id = "d2", .link_id = "l3"}),
       R"({"type":"enrollment_requested","request_id":"r1","new_device_id":"d2","link_id":"l3"})"},
      {api::to_wire_json(BotAppApprovalNotice{.bot_user_id = "b1", .group_id = "g1", .seq = -4}),
       R"({"type":"bot_app_approval","bot_user_id":"b1","group_id":"g1","seq":-4})"},
      {api::to_wire_json(ProfileChangedNotice{.user_id = "u1"}), R"({"type":"profile_changed","user_id":"u1"})"},
      {api::to_wire_json(BotHostApprovalNotice{.request_id = "r1"}), R"({"type":"bot_host_approval","request_id":"r1"})"},
      {api::to_wire_json(HistoryTransferNotice{.transfer_id = "t1", .event = "accepted"}),
       R"({"type":"history_transfer","transfer_id":"t1","event":"accepted"})"},
      {api::to_wire_json(RosterChangedNotice{.conversation_id = "c1", .epoch_before = 3, .epoch_after = 4}),
       R"({"type":"roster_changed","conversation_id":"c1","epoch_before":3,"epoch_after":4})"},
  };
  // Compares the dumped text, so key order, nulls and the absence of spaces all count.
  for (const auto& [written, text] : cases) EXPECT_EQ(written.dump(), text);
}

// The status decides which keys are written. With "ok" the remaining keys follow, and an unset
// text appears as null. With the other statuses shown, the status stands alone, even if further
// fields were filled in.
TEST(ServiceAnswers, EachIsWrittenWithItsKeysInOrder) {
  // Two cases set a field that must not come out: device_name "x" beside "not_found", and
  // invitee_id "u2" beside "already_invited". A writer that merely skipped empty fields would let
  // both through. An unset updated is written as false, not as null, because it is a plain flag
  // and not an optional text.
  const std::pair<api::ordered_json, std::string> cases[] = {
      {api::to_wire_json(DeviceRevokedAnswer{.status = "ok", .device_name = "Laptop"}),
       R"({"status":"ok","device_name":"Laptop"})"},
      {api::to_wire_json(DeviceRevokedAnswer{.status = "ok"}), R"({"status":"ok","device_name":null})"},
      {api::to_wire_json(DeviceRevokedAnswer{.status = "not_found", .device_name = "x"}), R"({"status":"not_found"})"},
      {api::to_wire_json(EmailChangedAnswer{.status = "ok"}), R"({"status":"ok","username":null})"},
      {api::to_wire_json(EmailChangedAnswer{.status = "ok", .username = "ada"}), R"({"status":"ok","username":"ada"})"},
      {api::to_wire_json(InviteCreated{.status = "ok", .invitee_id = "u2", .group_name = "G"}),
       R"({"status":"ok","invitee_id":"u2","inviter_username":null,"group_name":"G"})"},
      {api::to_wire_json(InviteCreated{.status = "already_invited", .invitee_id = "u2"}), R"({"status":"already_invited"})"},
      {api::to_wire_json(AcceptedInvite{.status = "ok", .group_id = "g1"}), R"({"status":"ok","group_id":"g1"})"},
      {api::to_wire_json(JoinRequestCreated{.status = "already_pending"}), R"({"status":"already_pending"})"},
      {api::to_wire_json(PreviewInviteLinkResponse{.status = "ok"}), R"({"status":"ok","group_name":null})"},
      {api::to_wire_json(PinKeystateUpserted{.status = "ok", .updated = true}), R"({"status":"ok","updated":true})"},
      {api::to_wire_json(FileKeystateUpserted{.status = "ok"}), R"({"status":"ok","updated":false})"},
  };
  // A new answer type needs a case for "ok" and, where it has other statuses, one with its fields
  // filled in, since this comparison sees only what the table lists.
  for (const auto& [written, text] : cases) EXPECT_EQ(written.dump(), text);
}

}  // namespace
}  // namespace venlox::core
