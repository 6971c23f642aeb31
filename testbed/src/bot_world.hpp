#pragma once
// What the bot routes share with the group and device routes: taking a member out of a group
// (directory, MLS roster, rooms), revoking a device, and the revocation of a bot's host by an
// administrator of the bot's group.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/testbed/ds_auth.hpp"
#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

// Every participant the user's tokens put into the group's rooms (group_routes.cpp).
std::vector<RoomRemoval> group_rooms_of(const DsWorld& world, const DsGroup& group, const std::string& user_id);
// The member leaves the group's directory and MLS roster (group_routes.cpp).
void drop_member(DsWorld& world, DsGroup& group, const std::string& user_id);
// The device revoked with its key packages and waiting welcomes; null when it is unknown or
// revoked already (auth_routes.cpp).
DsDevice* revoke_in_world(DsWorld& world, const std::string& user_id, const std::string& device_id);

// The group whose bots include `bot_user_id`, and the bot; both null when none does.
struct BotPlace {
  DsGroup* group = nullptr;
  core::BotWire* bot = nullptr;
};
BotPlace find_bot(DsWorld& world, std::string_view bot_user_id);

// The revocation of a bot's host when `body.user_id` names a bot of a group the signer
// administers: {"status":"ok","device_name"} for a host the bot still has, else
// {"status":"not_found"}. None when it names no such bot: the signer's own rule applies.
std::optional<Response> revoke_bot_device(const DsCaller& caller, const core::RevokeDeviceRequest& body,
                                          DsWorld& world);

}  // namespace venlox::testbed
