#pragma once
// The delivery service's world as the testbed keeps it: users, their devices and
// sessions, groups with channels and members, each user's directory lists, messages
// with reactions, custom emoji objects and realtime-room identities. Records are kept in
// the JSON forms the delivery service answers with, so a test can seed them as written.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

struct DsDevice {
  crypto::Bytes mldsa_public_key;  // the device's ML-DSA-44 request-signing key
  std::optional<std::string> name;
  bool revoked = false;
};

struct DsGroup {
  nlohmann::ordered_json group;  // id, name, description, owner_id, created_at
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  nlohmann::ordered_json categories = nlohmann::ordered_json::array();
  // Each member: user_id, username, preferred_name, avatar_url, role, joined_at, is_bot.
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  nlohmann::ordered_json invite_links = nlohmann::ordered_json::array();
  nlohmann::ordered_json join_requests = nlohmann::ordered_json::array();
  nlohmann::ordered_json invites = nlohmann::ordered_json::array();
  nlohmann::ordered_json emoji = nlohmann::ordered_json::array();
};

// What one user sees in the directory besides the groups.
struct DsDirectory {
  nlohmann::ordered_json dms = nlohmann::ordered_json::array();
  nlohmann::ordered_json dm_requests = nlohmann::ordered_json::array();
  nlohmann::ordered_json pending_invites = nlohmann::ordered_json::array();
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  std::optional<std::string> preferences;
};

struct DsMessage {
  std::string conversation_id;
  nlohmann::ordered_json reactions = nlohmann::ordered_json::array();  // [{emoji, user_ids}]
};

struct DsWorld {
  // Signed requests are accepted this many seconds before or after the server's clock.
  std::int64_t timestamp_window_secs = 300;

  // user id -> {id, username, preferred_name, avatar_url, is_bot}
  std::map<std::string, nlohmann::ordered_json> users;
  // user id -> {user_id, identity_version, email, username, account_id_pub}
  std::map<std::string, nlohmann::ordered_json> accounts;
  std::map<std::pair<std::string, std::string>, DsDevice> devices;  // (user id, device id)
  std::map<std::string, std::string> sessions;                      // token -> user id
  std::map<std::string, DsGroup> groups;
  std::map<std::string, DsDirectory> directories;  // user id -> lists
  std::map<std::string, DsMessage> messages;
  std::map<std::string, nlohmann::ordered_json> emoji_objects;  // content hash -> {content_hash, r2_key, content_type}
  // participant identity -> {identity, user_id, name, kind}
  std::map<std::string, nlohmann::ordered_json> room_identities;
  std::string livekit_url;
  std::uint64_t next_token = 1;

  // What the write endpoints received, for tests to read back.
  std::vector<nlohmann::ordered_json> issued_room_tokens;  // {room, kind, user_id, device_id, token}
  std::vector<nlohmann::ordered_json> message_deletes;
  std::vector<nlohmann::ordered_json> attachment_deletes;
  std::vector<nlohmann::ordered_json> device_revocations;
};

// Merges a seed document into the world: {"users": [...], "accounts": [...],
// "devices": [{user_id, device_id, public_key (base64), name?, revoked?}], "sessions":
// {token: user_id}, "groups": [{"group": {...}, "channels": [...], ...}], "directories":
// {user_id: {dms, dm_requests, pending_invites, blocks, preferences}}, "messages":
// [{id, conversation_id, reactions}], "emoji_objects": [...], "room_identities": [...],
// "livekit_url": text}. The error text names what does not fit.
std::optional<std::string> seed_ds_world(DsWorld& world, const nlohmann::json& seed);

}  // namespace venlox::testbed
