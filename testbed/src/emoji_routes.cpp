// The delivery service's custom emoji records: whether the store holds a converted picture,
// registering an emoji of a group, removing one, and collecting the pictures no group uses
// any more, registered or not (whose keys the collecting user may then presign deletes for).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/emoji_calls.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

bool emoji_hash_text(std::string_view hash) {
  return hash.size() == 64 &&
         std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool emoji_shortcode_text(std::string_view shortcode) {
  return shortcode.size() >= 2 && shortcode.size() <= 32 && std::ranges::all_of(shortcode, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

std::optional<std::string> emoji_key_for(std::string_view hash, std::string_view content_type) {
  if (content_type == "image/webp") return fmt::format("emoji/{}.webp", hash);
  if (content_type == "image/gif") return fmt::format("emoji/{}.gif", hash);
  return std::nullopt;
}

std::optional<std::uint64_t> stored_size(const ServerState& state, std::string_view key) {
  const auto file = object_file(state.state_dir, kStoreBucket, key);
  std::error_code error;
  if (!file || !std::filesystem::is_regular_file(*file, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(*file, error);
  if (error) return std::nullopt;
  return size;
}

Response object_exists(const DsCaller&, const core::ObjectExistsRequest& body, ServerState& state) {
  bool exists = false;
  if (body.kind == "emoji") {
    if (!emoji_hash_text(body.content_hash)) return bad_request("content_hash is 64 lowercase hex digits");
    exists = store_holds(state.state_dir, fmt::format("emoji/{}.webp", body.content_hash)) ||
             store_holds(state.state_dir, fmt::format("emoji/{}.gif", body.content_hash));
  } else if (body.kind == "attachment") {
    exists = store_holds(state.state_dir, fmt::format("media/{}.enc", body.content_hash));
  } else {
    return bad_request("kind is emoji or attachment");
  }
  Response response = record_response(core::ObjectExistsResponse{.exists = exists});
  response.world_read_only = true;
  return response;
}

Response create_emoji(const DsCaller& caller, const core::EmojiCreateRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  if (body.created_by && *body.created_by != caller.user_id) return forbidden("created_by is not the signing user");
  auto group = world.groups.find(body.group_id);
  if (group == world.groups.end()) return not_found("no such group");
  if (!group_member(group->second, caller.user_id)) return forbidden("only members add a group's emoji");
  if (!emoji_shortcode_text(body.shortcode)) return bad_request("a shortcode is 2-32 characters of a-z, 0-9 and _");
  if (!emoji_hash_text(body.content_hash)) return bad_request("content_hash is 64 lowercase hex digits");
  const auto key = emoji_key_for(body.content_hash, body.content_type);
  if (!key) return bad_request("content_type is image/webp or image/gif");
  if (body.animated != (body.content_type == "image/gif")) return bad_request("animated is true exactly for a GIF");
  if (stored_size(state, *key) != body.size_bytes) return bad_request("the store does not hold that object at that size");
  auto& emoji = group->second.emoji;
  if (std::ranges::any_of(emoji, [&](const core::CustomEmojiWire& e) { return e.shortcode == body.shortcode; }))
    return conflict("that shortcode is taken in this group");
  core::CustomEmojiWire record{.group_id = body.group_id,
                               .group_name = group->second.group.name,
                               .shortcode = body.shortcode,
                               .content_hash = body.content_hash,
                               .content_type = body.content_type,
                               .animated = body.animated,
                               .size_bytes = static_cast<std::int64_t>(body.size_bytes),
                               .created_by = caller.user_id};
  emoji.push_back(record);
  // A picture a collection handed out but whose delete is not yet presigned is this emoji's
  // now: no collector may delete it any more.
  for (auto it = world.emoji_collection_keys.begin(); it != world.emoji_collection_keys.end();) {
    it->second.erase(*key);
    it = it->second.empty() ? world.emoji_collection_keys.erase(it) : std::next(it);
  }
  world.emoji_objects[body.content_hash] =
      core::EmojiObject{.content_hash = body.content_hash, .r2_key = *key, .content_type = body.content_type};
  return record_response(record);
}

Response remove_emoji(const DsCaller& caller, const core::EmojiRemoveRequest& body, DsWorld& world) {
  if (body.actor_id && *body.actor_id != caller.user_id) return forbidden("actor_id is not the signing user");
  auto group = world.groups.find(body.group_id);
  if (group == world.groups.end()) return not_found("no such group");
  if (!is_group_admin(group->second, caller.user_id)) return forbidden("only a group's administrators remove its emoji");
  auto& emoji = group->second.emoji;
  const auto found = std::ranges::find(emoji, body.shortcode, &core::CustomEmojiWire::shortcode);
  if (found == emoji.end()) return not_found("no such emoji in this group");
  emoji.erase(found);
  return no_content();
}

// The keys of the emoji pictures in the store that no record names, old enough that no upload
// still on its way to its registration can own them: one presigned address's lifetime after
// the file was written, by the testbed's clock.
std::vector<std::string> unnamed_stored_emoji(const ServerState& state, const std::set<std::string>& named) {
  namespace fs = std::filesystem;
  std::vector<std::string> keys;
  const auto folder = object_file(state.state_dir, kStoreBucket, "emoji/x");
  if (!folder) return keys;
  const auto written_before =
      fs::file_time_type::clock::from_sys(state.clock.now() - std::chrono::seconds(kPresignLifetime));
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder->parent_path(), error)) {
    if (!entry.is_regular_file(error)) continue;
    const std::string key = "emoji/" + entry.path().filename().string();
    const auto written = entry.last_write_time(error);
    if (error || written > written_before || named.contains(key)) continue;
    keys.push_back(key);
  }
  std::ranges::sort(keys);
  return keys;
}

// Every picture no group's emoji names any more is collected once: its record goes, and its
// key joins those the collecting user alone may then delete. Pictures stored without a record
// (an upload whose registration was refused or never sent) are collected the same way.
Response collect_emoji(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  DsWorld& world = state.ds;
  // Keys still in use, or handed out by an earlier collection and not yet deleted.
  std::set<std::string> named;
  for (const auto& [id, group] : world.groups)
    for (const auto& e : group.emoji)
      if (auto key = emoji_key_for(e.content_hash, e.content_type)) named.insert(*key);
  for (const auto& [user, keys] : world.emoji_collection_keys) named.insert(keys.begin(), keys.end());
  core::EmojiGcResponse answer;
  for (auto it = world.emoji_objects.begin(); it != world.emoji_objects.end();) {
    if (named.contains(it->second.r2_key)) {
      ++it;
      continue;
    }
    answer.r2_keys.push_back(it->second.r2_key);
    named.insert(it->second.r2_key);
    it = world.emoji_objects.erase(it);
  }
  std::ranges::move(unnamed_stored_emoji(state, named), std::back_inserter(answer.r2_keys));
  answer.collected = answer.r2_keys.size();
  if (!answer.r2_keys.empty()) world.emoji_collection_keys[caller->user_id].insert(answer.r2_keys.begin(), answer.r2_keys.end());
  return record_response(answer);
}

}  // namespace

void register_emoji_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kObjectExistsPath), signed_route(object_exists));
  routes.add("POST", std::string(core::kEmojiCreatePath), signed_route(create_emoji));
  routes.add("POST", std::string(core::kEmojiRemovePath), signed_route(remove_emoji));
  routes.add("POST", std::string(core::kEmojiGcPath), collect_emoji);
}

}  // namespace venlox::testbed
