#pragma once
// The delivery service's world as the testbed keeps it: users, their devices and
// sessions, groups with channels and members, each user's directory lists, messages
// with reactions, custom emoji objects and realtime-room identities. Records are the
// client's own wire records, read and written by the same declarations, so a test seeds
// them as the delivery service writes them and the answers follow from the world.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

struct DsDevice {
  crypto::Bytes mldsa_public_key;  // the device's ML-DSA-44 request-signing key
  std::optional<std::string> name;
  bool revoked = false;
};

struct DsGroup {
  core::GroupWire group;
  std::vector<core::ChannelWire> channels;
  std::vector<core::ChannelCategoryWire> categories;
  std::vector<core::GroupMemberWire> members;
  std::vector<core::InviteLinkWire> invite_links;
  std::vector<core::JoinRequestWire> join_requests;
  std::vector<core::GroupInviteWire> invites;
  std::vector<core::CustomEmojiWire> emoji;
};

// What one user sees in the directory besides the groups.
struct DsDirectory {
  std::vector<core::DmChannelWire> dms;
  std::vector<core::DmChannelWire> dm_requests;
  std::vector<core::PendingInviteWire> pending_invites;
  std::vector<core::BlockedUserWire> blocks;
  std::optional<std::string> preferences;
};

struct DsMessage {
  std::string id;
  std::string conversation_id;
  std::vector<core::ReactionWire> reactions;
};

// Seeds and stored forms: every list may be left out.
const api::WireRecord<DsGroup>& wire_record(std::type_identity<DsGroup>);
const api::WireRecord<DsDirectory>& wire_record(std::type_identity<DsDirectory>);
const api::WireRecord<DsMessage>& wire_record(std::type_identity<DsMessage>);

struct DsWorld {
  // Signed requests are accepted this many seconds before or after the server's clock.
  std::int64_t timestamp_window_secs = 300;

  std::map<std::string, core::UserWire> users;         // by user id
  std::map<std::string, core::AccountStatus> accounts;  // by user id
  std::map<std::pair<std::string, std::string>, DsDevice> devices;  // (user id, device id)
  std::map<std::string, std::string> sessions;                      // token -> user id
  // The identity seed each account sealed under its Secret Key, as established:
  // {"salt", "nonce", "wrapped_key"} in standard base64, by user id.
  std::map<std::string, nlohmann::ordered_json> sealed_identities;
  std::map<std::string, DsGroup> groups;
  std::map<std::string, DsDirectory> directories;  // user id -> lists
  std::map<std::string, DsMessage> messages;
  std::map<std::string, core::EmojiObject> emoji_objects;         // by content hash
  std::map<std::string, core::ResolvedIdentity> room_identities;  // by participant identity
  std::string livekit_url;
  std::uint64_t next_token = 1;

  // What the write endpoints received (the request records as written), for tests to read back.
  std::vector<nlohmann::ordered_json> issued_room_tokens;  // {room, kind, user_id, device_id, token}
  std::vector<nlohmann::ordered_json> message_deletes;
  std::vector<nlohmann::ordered_json> attachment_deletes;
  std::vector<nlohmann::ordered_json> device_revocations;
};

// Merges a seed document into the world: {"users": [...], "accounts": [...],
// "devices": [{user_id, device_id, public_key (base64), name?, revoked?}], "sessions":
// {token: user_id}, "sealed_identities": {user_id: {salt, nonce, wrapped_key}}, "groups": [{"group": {...}, "channels": [...], ...}], "directories":
// {user_id: {dms, dm_requests, pending_invites, blocks, preferences}}, "messages":
// [{id, conversation_id, reactions}], "emoji_objects": [...], "room_identities": [...],
// "livekit_url": text}. Records are read by their declarations; the error text names what
// does not fit.
std::optional<std::string> seed_ds_world(DsWorld& world, const nlohmann::json& seed);

}  // namespace venlox::testbed
