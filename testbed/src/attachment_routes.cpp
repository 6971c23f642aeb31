// The delivery service's side of object uploads: presigned addresses for the object store
// beside the testbed, the deployment's attachment format, the claim of content-addressed
// objects, and the test control that marks objects busy or taken down.
#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/attachment_calls.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// The three limits count bytes and are inclusive: put_limit hands one out and presign refuses only
// a larger content_length, so a public put of exactly 8'388'608 bytes passes and 8'388'609 gets a
// 413.
constexpr std::uint64_t kMediaPutLimit = 109'052'320;
constexpr std::uint64_t kPublicPutLimit = 8'388'608;
constexpr std::uint64_t kEmojiPutLimit = 49'152;

// "media/<hash>.enc" -> "<hash>"; none for any other key.
std::optional<std::string> media_hash(std::string_view key) {
  // The prefix takes 6 characters and the suffix 4, so a key of 10 has nothing between them and is
  // no media key. "media/v2-ab.enc" has 15 characters, and substr(6, 5) gives "v2-ab".
  if (!key.starts_with("media/") || !key.ends_with(".enc") || key.size() <= 10) return std::nullopt;
  return std::string(key.substr(6, key.size() - 10));
}

// The one path segment after `prefix`, when the key goes on below it.
std::optional<std::string> owner_segment(std::string_view key, std::string_view prefix) {
  // With the prefix "avatars/", the key "avatars/u1/a.png" gives "u1". "avatars/u1" (no slash
  // after the owner), "avatars//a.png" (empty owner) and "avatars/u1/" (nothing below the owner)
  // give none.
  if (!key.starts_with(prefix)) return std::nullopt;
  const auto rest = key.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

// An attachment is gone when a test marked it "removed" or when its hash is listed among the
// collected objects. A "busy" mark alone does not count, so such an object can still be read.
bool attachment_gone(const DsWorld& world, const std::string& hash) {
  if (auto state = world.attachment_states.find(hash); state != world.attachment_states.end() && state->second == "removed") {
    return true;
  }
  return std::ranges::any_of(world.collected_objects,
                             [&](const nlohmann::ordered_json& entry) { return entry.value("content_hash", "") == hash; });
}

// The most bytes a PUT of the key may carry for the signer, or the refusal.
std::expected<std::uint64_t, Response> put_limit(const ServerState& state, const DsCaller& caller, std::string_view key) {
  if (auto hash = media_hash(key)) {
    // A "v2-" object already in the store is not opened for another put, which keeps its bytes as
    // first uploaded. Media keys without that start carry no such check and may be put again.
    if (hash->starts_with("v2-") && store_holds(state.state_dir, key)) {
      return std::unexpected(forbidden("the object is stored already"));
    }
    return kMediaPutLimit;
  }
  if (auto owner = owner_segment(key, "avatars/")) {
    if (*owner != caller.user_id) return std::unexpected(forbidden("avatars are their owner's"));
    return kPublicPutLimit;
  }
  if (auto group_id = owner_segment(key, "group-icons/")) {
    const auto group = state.ds.groups.find(*group_id);
    // An unknown group gets the same refusal as a known one the caller does not administer, and
    // the lookup has to come first because group->second needs a found entry.
    if (group == state.ds.groups.end() || !is_group_admin(group->second, caller.user_id)) {
      return std::unexpected(forbidden("only a group's administrators set its icon"));
    }
    return kPublicPutLimit;
  }
  if (key.starts_with("emoji/") && key.size() > 6) return kEmojiPutLimit;
  return std::unexpected(forbidden("no uploads under that prefix"));
}

// Judges the key by its shape alone and accepts the same four shapes put_limit does, so a new
// upload prefix has to be added in both places to be readable.
bool readable_key(std::string_view key) {
  return media_hash(key) || owner_segment(key, "avatars/") || owner_segment(key, "group-icons/") ||
         (key.starts_with("emoji/") && key.size() > 6);
}

// Works in two stages: the operation's own checks settle `method`, then the shared part builds the
// address from the store's port and credentials. State is changed only at the end, so a request
// refused on the way leaves the world as it was.
Response presign(const DsCaller& caller, const core::PresignRequest& body, ServerState& state) {
  if (body.user_id != caller.user_id) return forbidden("user_id is not the signing user");
  if (body.content_type) return bad_request("content_type is not taken");
  std::string method;
  if (body.operation == "put") {
    if (!body.content_length) return bad_request("a put names its content_length");
    auto limit = put_limit(state, caller, body.key);
    if (!limit) return std::move(limit.error());
    if (*body.content_length > *limit) {
      return error_response(413, "too_large", fmt::format("at most {} bytes under this prefix", *limit));
    }
    method = "PUT";
  } else if (body.operation == "get") {
    if (body.content_length) return bad_request("only a put names a content_length");
    if (!readable_key(body.key)) return forbidden("no reads under that prefix");
    // Only media keys are checked for deletion; for avatars, group icons and emoji, media_hash
    // gives none and the check is skipped.
    if (auto hash = media_hash(body.key); hash && attachment_gone(state.ds, *hash)) {
      return error_response(410, "gone", "the attachment was deleted");
    }
    method = "GET";
  } else if (body.operation == "delete") {
    if (body.content_length) return bad_request("only a put names a content_length");
    // Looked up with find, since operator[] would leave an empty entry for every caller who asks.
    const auto keys = state.ds.emoji_collection_keys.find(caller.user_id);
    if (keys == state.ds.emoji_collection_keys.end() || !keys->second.contains(body.key)) {
      return forbidden("only objects of the caller's emoji collections are deleted");
    }
    method = "DELETE";
  } else {
    return bad_request("operation is put, get or delete");
  }
  const auto port = read_store_port(state.state_dir);
  if (!port) return error_response(503, "unavailable", "the object store has not started");
  auto credentials = load_or_create_store_credentials(state.state_dir);
  if (!credentials) return error_response(500, "internal", credentials.error());
  // Only whether the key maps to a file matters here; the result itself is dropped.
  if (!object_file(state.state_dir, kStoreBucket, body.key)) return bad_request("the store takes no such key");
  const std::string path = fmt::format("/{}/{}", kStoreBucket, body.key);
  // The same `path` goes into the signed input and the URL below; if the two differed, the
  // signature would not fit the address.
  const PresignInput input{.method = method,
                           .host = fmt::format("127.0.0.1:{}", *port),
                           .path = path,
                           .content_length = method == "PUT" ? body.content_length : std::nullopt,
                           .now = state.clock.now(),
                           .expires_in = kPresignLifetime};
  const core::R2PresignResponse answer{.url = fmt::format("{}{}?{}", store_origin(*port), path,
                                                          presigned_query(*credentials, input)),
                                       .method = method,
                                       .expires_in = static_cast<std::uint64_t>(kPresignLifetime)};
  // A collected key is handed out for one delete; a later collection may hand it out again
  // while the object stays in the store.
  if (method == "DELETE") {
    // Reached only once the address is built, so a 503 or 500 above does not use up the key.
    // Removing an emptied set leaves no entry for the caller, which the lookup above treats like a
    // set without the key.
    auto& keys = state.ds.emoji_collection_keys[caller.user_id];
    keys.erase(body.key);
    if (keys.empty()) state.ds.emoji_collection_keys.erase(caller.user_id);
  }
  Response response = json_response(200, api::to_wire_json(answer));
  // A delete has just changed emoji_collection_keys, so its answer must not be marked read-only;
  // put and get changed nothing in the world.
  response.world_read_only = method != "DELETE";
  return response;
}

Response attachment_format(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  const auto shared = state.deployment.attachments_shared;
  // Tests whether the deployment gives the setting, not what it says: a given false still answers
  // 200 with that value, and only a missing one answers 404.
  Response response = shared ? json_response(200, api::to_wire_json(core::AttachmentFormatResponse{.shared = *shared}))
                               : error_response(404, "not_found");
  response.world_read_only = true;
  return response;
}

// The order decides the answer: a "removed" or "busy" mark wins over what the store holds, and
// only an unmarked hash is looked up among the registered objects.
Response attachment_claim(const DsCaller&, const core::AttachmentClaimRequest& body, ServerState& state) {
  auto& world = state.ds;
  using core::AttachmentClaimStatus;
  auto answer = [](AttachmentClaimStatus status) {
    return record_response(core::AttachmentClaimResponse{.status = std::string(core::claim_status_text(status))});
  };
  if (!api::parse_content_hash(body.content_hash)) return bad_request("content_hash is \"v2-\" and 64 hex digits");
  const auto marked = world.attachment_states.find(body.content_hash);
  if (marked != world.attachment_states.end() && marked->second == "removed") return answer(AttachmentClaimStatus::Removed);
  if (marked != world.attachment_states.end() && marked->second == "busy") {
    // Busy for a number of claims: the deletion finishes after them.
    if (auto left = world.busy_claims_left.find(body.content_hash); left != world.busy_claims_left.end()) {
      // With "times" 2, the first claim lowers the count to 1 and the second to 0, which drops
      // both count and mark; both answer busy and the third is judged by the store. The count
      // starts at 1 or more, so it does not wrap. Without a count, the mark stays until the
      // control changes it. `marked` is invalid after the erase and must not be used again.
      if (--left->second == 0) {
        world.busy_claims_left.erase(left);
        world.attachment_states.erase(marked);
      }
    }
    return answer(AttachmentClaimStatus::Busy);
  }
  const auto registered = world.registered_objects.find(body.content_hash);
  // Stored needs both the registration and the object itself, so a registered hash whose object is
  // not in the store is answered with Upload.
  if (registered != world.registered_objects.end() && store_holds(state.state_dir, registered->second)) {
    return answer(AttachmentClaimStatus::Stored);
  }
  return answer(AttachmentClaimStatus::Upload);
}

// POST /_test/ds/attachment-state {"content_hash", "state": "busy" | "removed" | null, "times"?}
Response set_attachment_state(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (!body->is_object() || !body->contains("content_hash") || !body->at("content_hash").is_string() ||
      !body->contains("state")) {
    return bad_request("content_hash and state are required");
  }
  const std::string hash = body->at("content_hash").get<std::string>();
  const auto& wanted = body->at("state");
  auto& world = state.ds;
  // An earlier count must not carry over: a new "busy" without "times" would otherwise end after
  // the old number of claims.
  world.busy_claims_left.erase(hash);
  // Null lifts the mark only; a hash listed in collected_objects still counts as gone for reads.
  if (wanted.is_null()) {
    world.attachment_states.erase(hash);
    return json_response(200, {{"ok", true}});
  }
  if (!wanted.is_string() || (wanted.get<std::string>() != "busy" && wanted.get<std::string>() != "removed")) {
    return bad_request("state is \"busy\", \"removed\" or null");
  }
  world.attachment_states[hash] = wanted.get<std::string>();
  if (body->contains("times")) {
    if (!body->at("times").is_number_unsigned() || body->at("times").get<std::uint64_t>() == 0) {
      return bad_request("times is a count of claims, at least 1");
    }
    world.busy_claims_left[hash] = body->at("times").get<std::uint64_t>();
  }
  return json_response(200, {{"ok", true}});
}

// POST /_test/ds/unnamed-object-grace {"secs"}: how long an upload registered without a
// message may stay unnamed before it is collected.
Response set_unnamed_object_grace(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  // The JSON parser types -1 as signed and 1.5 as a float, so both are refused here, while 0
  // passes.
  if (!body->is_object() || !body->contains("secs") || !body->at("secs").is_number_unsigned()) {
    return bad_request("secs is a count of seconds, 0 or more");
  }
  state.ds.unnamed_object_grace_secs = body->at("secs").get<std::int64_t>();
  return json_response(200, {{"ok", true}});
}

}  // namespace

// Handlers that take a DsCaller and a typed body go through signed_route, which supplies both;
// those that take the bare Request are added directly and read what they need themselves.
void register_attachment_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kR2PresignPath), signed_route(presign));
  routes.add("POST", std::string(core::kAttachmentFormatPath), attachment_format);
  routes.add("POST", std::string(core::kAttachmentClaimPath), signed_route(attachment_claim));
  routes.add("POST", "/_test/ds/attachment-state", set_attachment_state);
  routes.add("POST", "/_test/ds/unnamed-object-grace", set_unnamed_object_grace);
}

}  // namespace venlox::testbed
