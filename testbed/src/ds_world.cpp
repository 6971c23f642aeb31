#include "venlox/testbed/ds_world.hpp"

#include "venlox/api/codec.hpp"

namespace venlox::testbed {

namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json ordered(const nlohmann::json& value) { return ordered_json::parse(value.dump()); }

std::optional<std::string> require_text(const nlohmann::json& record, const char* key, const char* what) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) {
    return std::string(what) + " needs a text \"" + key + "\"";
  }
  return std::nullopt;
}

ordered_json list_or_empty(const nlohmann::json& record, const char* key) {
  return record.contains(key) ? ordered(record[key]) : ordered_json::array();
}

std::optional<std::string> seed_devices(DsWorld& world, const nlohmann::json& devices) {
  for (const auto& d : devices) {
    for (const char* key : {"user_id", "device_id", "public_key"}) {
      if (auto e = require_text(d, key, "a device")) return e;
    }
    auto key = api::base64_decode(d["public_key"].get<std::string>());
    if (!key) return "a device's public_key is not base64: " + key.error().text();
    DsDevice& device = world.devices[{d["user_id"].get<std::string>(), d["device_id"].get<std::string>()}];
    device.mldsa_public_key.assign(key->begin(), key->end());
    if (d.contains("name") && d["name"].is_string()) device.name = d["name"].get<std::string>();
    device.revoked = d.value("revoked", false);
  }
  return std::nullopt;
}

std::optional<std::string> seed_groups(DsWorld& world, const nlohmann::json& groups) {
  for (const auto& g : groups) {
    if (!g.is_object() || !g.contains("group")) return "a group needs its \"group\" record";
    if (auto e = require_text(g["group"], "id", "a group record")) return e;
    DsGroup group;
    group.group = ordered(g["group"]);
    group.channels = list_or_empty(g, "channels");
    group.categories = list_or_empty(g, "categories");
    group.members = list_or_empty(g, "members");
    group.invite_links = list_or_empty(g, "invite_links");
    group.join_requests = list_or_empty(g, "join_requests");
    group.invites = list_or_empty(g, "invites");
    group.emoji = list_or_empty(g, "emoji");
    world.groups[g["group"]["id"].get<std::string>()] = std::move(group);
  }
  return std::nullopt;
}

std::optional<std::string> seed_directories(DsWorld& world, const nlohmann::json& directories) {
  if (!directories.is_object()) return "\"directories\" maps user ids to their lists";
  for (const auto& [user_id, lists] : directories.items()) {
    DsDirectory& dir = world.directories[user_id];
    if (lists.contains("dms")) dir.dms = ordered(lists["dms"]);
    if (lists.contains("dm_requests")) dir.dm_requests = ordered(lists["dm_requests"]);
    if (lists.contains("pending_invites")) dir.pending_invites = ordered(lists["pending_invites"]);
    if (lists.contains("blocks")) dir.blocks = ordered(lists["blocks"]);
    if (lists.contains("preferences")) {
      dir.preferences = lists["preferences"].is_string() ? std::optional(lists["preferences"].get<std::string>())
                                                         : std::nullopt;
    }
  }
  return std::nullopt;
}

// Records keyed by one of their own texts.
std::optional<std::string> seed_keyed(std::map<std::string, ordered_json>& into, const nlohmann::json& records,
                                      const char* key, const char* what) {
  for (const auto& r : records) {
    if (auto e = require_text(r, key, what)) return e;
    into[r[key].get<std::string>()] = ordered(r);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> seed_ds_world(DsWorld& world, const nlohmann::json& seed) {
  if (!seed.is_object()) return "the seed is a JSON object";
  if (seed.contains("users")) {
    if (auto e = seed_keyed(world.users, seed["users"], "id", "a user")) return e;
  }
  if (seed.contains("accounts")) {
    if (auto e = seed_keyed(world.accounts, seed["accounts"], "user_id", "an account")) return e;
  }
  if (seed.contains("devices")) {
    if (auto e = seed_devices(world, seed["devices"])) return e;
  }
  if (seed.contains("sessions")) {
    for (const auto& [token, user] : seed["sessions"].items()) {
      if (!user.is_string()) return "\"sessions\" maps tokens to user ids";
      world.sessions[token] = user.get<std::string>();
    }
  }
  if (seed.contains("groups")) {
    if (auto e = seed_groups(world, seed["groups"])) return e;
  }
  if (seed.contains("directories")) {
    if (auto e = seed_directories(world, seed["directories"])) return e;
  }
  if (seed.contains("messages")) {
    for (const auto& m : seed["messages"]) {
      for (const char* key : {"id", "conversation_id"}) {
        if (auto e = require_text(m, key, "a message")) return e;
      }
      world.messages[m["id"].get<std::string>()] =
          DsMessage{.conversation_id = m["conversation_id"].get<std::string>(), .reactions = list_or_empty(m, "reactions")};
    }
  }
  if (seed.contains("emoji_objects")) {
    if (auto e = seed_keyed(world.emoji_objects, seed["emoji_objects"], "content_hash", "an emoji object")) return e;
  }
  if (seed.contains("room_identities")) {
    if (auto e = seed_keyed(world.room_identities, seed["room_identities"], "identity", "a room identity")) return e;
  }
  if (seed.contains("livekit_url")) {
    if (!seed["livekit_url"].is_string()) return "\"livekit_url\" is a text";
    world.livekit_url = seed["livekit_url"].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace venlox::testbed
