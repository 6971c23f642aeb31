// The delivery service's device-signed and session endpoints, answered from the world
// the testbed keeps (ServerState::ds), and the /_test/ds/ controls that fill it.
#include <chrono>

#include "venlox/testbed/ds_auth.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

Response no_content() { return Response{.status = 204, .body = {}, .content_type = {}}; }
Response forbidden(std::string_view message) { return error_response(403, "forbidden", message); }
Response bad_request(std::string_view message) { return error_response(400, "bad_request", message); }

// A key that is absent or holds something other than a text gives the fallback, and so does a body
// that is not an object, since contains is false there. account_status relies on that, as it does
// not check the body's shape.
std::string text_or(const json& body, const char* key, std::string fallback) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::move(fallback);
}

// A device-signed endpoint: the signature is checked before the body is read.
template <class F>
auto signed_route(F handler) {
  // The first refusal ends the request: signature, then JSON syntax, then the object check.
  // Handlers depend on that last check because they call body.value, which throws on a non-object.
  return [handler](const Request& request, ServerState& state) -> Response {
    auto caller = authenticate_device(request, state.ds, std::chrono::system_clock::now());
    if (!caller) return std::move(caller.error());
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    if (!body->is_object()) return bad_request("the body is a JSON object");
    return handler(*caller, *body, state.ds);
  };
}

// The body's "user_id" when given must name the signer: a device reads for its own user.
std::optional<Response> check_acting_user(const DsCaller& caller, const json& body) {
  // A user_id that is absent or not a text passes, and the handler then works for the signer.
  // nullopt means go on.
  if (body.contains("user_id") && body["user_id"].is_string() && body["user_id"].get<std::string>() != caller.user_id) {
    return forbidden("user_id is not the signing user");
  }
  return std::nullopt;
}

// Returns a pointer into the group's own list, so it holds only until that list changes; null
// means the user is not a member.
const ordered_json* member_of(const DsGroup& group, std::string_view user_id) {
  for (const auto& m : group.members) {
    if (m.value("user_id", "") == user_id) return &m;
  }
  return nullptr;
}

// Works on a copy, so the world's group record stays as it is. The assignments replace any
// channels, role or categories already in the copy, and the role is the given member's, or
// "member" when the entry has none.
ordered_json group_with_channels(const DsGroup& group, const ordered_json& member) {
  ordered_json out = group.group;
  out["channels"] = group.channels;
  out["role"] = member.value("role", "member");
  out["categories"] = group.categories;
  return out;
}

Response directory_bootstrap(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  const std::string user_id = text_or(body, "user_id", caller.user_id);
  ordered_json groups = ordered_json::array();
  for (const auto& [id, group] : world.groups) {
    if (const auto* member = member_of(group, user_id)) groups.push_back(group_with_channels(group, *member));
  }
  // Stands in for a user with no directory entry, so the answer keeps the same keys. It has to
  // outlive dir, which is a reference to one or the other.
  const DsDirectory empty;
  auto found = world.directories.find(user_id);
  const DsDirectory& dir = found == world.directories.end() ? empty : found->second;
  ordered_json out;
  out["groups"] = std::move(groups);
  out["dms"] = dir.dms;
  out["dm_requests"] = dir.dm_requests;
  out["pending_invites"] = dir.pending_invites;
  out["blocks"] = dir.blocks;
  out["preferences"] = dir.preferences ? ordered_json(*dir.preferences) : ordered_json(nullptr);
  return json_response(200, out);
}

// Answers 200 whether or not the signer may see the group, and exists and authorized tell the
// cases apart: an unknown group gives false and false, while a group the signer is not in gives
// true and false, with role and group null.
Response directory_group(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  if (!body.contains("group_id") || !body["group_id"].is_string()) return bad_request("group_id is required");
  const std::string group_id = body["group_id"].get<std::string>();
  ordered_json out;
  out["group_id"] = group_id;
  auto found = world.groups.find(group_id);
  const ordered_json* member = found == world.groups.end() ? nullptr : member_of(found->second, caller.user_id);
  out["exists"] = found != world.groups.end();
  out["authorized"] = member != nullptr;
  out["role"] = member ? ordered_json((*member).value("role", "member")) : ordered_json(nullptr);
  out["group"] = member ? found->second.group : ordered_json(nullptr);
  // The lists go in as empty arrays first, so an unauthorized or role_only answer has the same
  // shape as a full one. emoji and invites, by contrast, are left out unless asked for.
  for (const char* list : {"channels", "categories", "members", "invite_links", "join_requests"}) {
    out[list] = ordered_json::array();
  }
  if (member && !body.value("role_only", false)) {
    const DsGroup& group = found->second;
    out["channels"] = group.channels;
    out["categories"] = group.categories;
    out["members"] = group.members;
    out["invite_links"] = group.invite_links;
    out["join_requests"] = group.join_requests;
    if (body.value("want_emoji", false)) out["emoji"] = group.emoji;
    if (body.value("want_invites", false)) out["invites"] = group.invites;
  }
  return json_response(200, out);
}

// True when either user has blocked the other: if a lists b and b lists nobody, the first call
// already settles it. A user with no directory entry has blocked no one.
bool blocks_between(const DsWorld& world, const std::string& a, const std::string& b) {
  auto blocked_by = [&](const std::string& who, const std::string& whom) {
    auto found = world.directories.find(who);
    if (found == world.directories.end()) return false;
    for (const auto& entry : found->second.blocks) {
      if (entry.value("user_id", "") == whom) return true;
    }
    return false;
  };
  return blocked_by(a, b) || blocked_by(b, a);
}

// Unknown ids are dropped without an error, so the users list can be shorter than user_ids and
// must be matched by content, not by position. An entry that is not a text refuses the whole
// request in user_ids but is skipped in block_check.
Response directory_users(const DsCaller& caller, const json& body, DsWorld& world) {
  ordered_json users = ordered_json::array();
  for (const auto& id : body.value("user_ids", json::array())) {
    if (!id.is_string()) return bad_request("user_ids holds texts");
    auto found = world.users.find(id.get<std::string>());
    if (found != world.users.end()) users.push_back(found->second);
  }
  if (body.contains("identifier") && body["identifier"].is_string()) {
    const std::string wanted = body["identifier"].get<std::string>();
    // One text is tried as both id and username, and the break stops at the first match. A user
    // also named in user_ids is then listed twice.
    for (const auto& [id, user] : world.users) {
      if (id == wanted || user.value("username", "") == wanted) {
        users.push_back(user);
        break;
      }
    }
  }
  ordered_json blocked = ordered_json::array();
  for (const auto& id : body.value("block_check", json::array())) {
    if (id.is_string() && blocks_between(world, caller.user_id, id.get<std::string>())) blocked.push_back(id.get<std::string>());
  }
  return json_response(200, {{"users", std::move(users)}, {"blocked", std::move(blocked)}});
}

// An unknown user is still a 200, with account null.
Response account_status_for(const std::string& user_id, const DsWorld& world) {
  auto found = world.accounts.find(user_id);
  return json_response(200, {{"account", found == world.accounts.end() ? ordered_json(nullptr) : found->second}});
}

// Device-signed when the signature headers are present, else by session token.
Response account_status(const Request& request, ServerState& state) {
  // The presence of the signature header alone picks the path: a signed request that fails is
  // refused and does not fall back to a session token. Both paths leave the proven user id in
  // user, and a body naming someone else is refused.
  std::string user;
  if (request.header("x-venlox-signature")) {
    auto caller = authenticate_device(request, state.ds, std::chrono::system_clock::now());
    if (!caller) return std::move(caller.error());
    user = caller->user_id;
  } else {
    auto session_user = authenticate_session(request, state.ds);
    if (!session_user) return std::move(session_user.error());
    user = *session_user;
  }
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const std::string asked = text_or(*body, "user_id", user);
  if (asked != user) return forbidden("user_id is not the caller");
  return account_status_for(asked, state.ds);
}

// Two independent lookups share one answer. conversation_id is null when the message is not found,
// and reactions leaves out messages that are unknown or have none, so a missing entry can mean
// either.
Response messages_lookup(const DsCaller&, const json& body, DsWorld& world) {
  ordered_json out;
  auto found = world.messages.find(text_or(body, "message_id", ""));
  out["conversation_id"] = found == world.messages.end() ? ordered_json(nullptr) : ordered_json(found->second.conversation_id);
  ordered_json reactions = ordered_json::array();
  for (const auto& id : body.value("reactions_for", json::array())) {
    if (!id.is_string()) return bad_request("reactions_for holds texts");
    auto message = world.messages.find(id.get<std::string>());
    if (message == world.messages.end() || message->second.reactions.empty()) continue;
    reactions.push_back({{"message_id", message->first}, {"reactions", message->second.reactions}});
  }
  out["reactions"] = std::move(reactions);
  return json_response(200, out);
}

Response livekit_token(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  if (!body.contains("room") || !body["room"].is_string()) return bad_request("room is required");
  // The counter is read and then raised, so successive calls give different tokens: at 7 this
  // makes tb-room-token-7 and leaves 8 for the next.
  const std::string token = "tb-room-token-" + std::to_string(world.next_token++);
  // The round trip through text turns the json body into an ordered_json for the log. The token is
  // then written over any the body carried, so the entry ties the request to the token handed out.
  ordered_json issued = ordered_json::parse(body.dump());
  issued["token"] = token;
  world.issued_room_tokens.push_back(std::move(issued));
  return json_response(200, {{"token", token}, {"url", world.livekit_url}});
}

Response livekit_identities(const DsCaller&, const json& body, DsWorld& world) {
  ordered_json out = ordered_json::array();
  for (const auto& identity : body.value("identities", json::array())) {
    if (!identity.is_string()) return bad_request("identities holds texts");
    auto found = world.room_identities.find(identity.get<std::string>());
    if (found != world.room_identities.end()) out.push_back(found->second);
  }
  return json_response(200, {{"identities", std::move(out)}});
}

// The two parts are filled independently. usable stays empty unless want_usable is true, and an
// emoji held by two of the signer's groups is listed twice; hashes with no stored object are left
// out of objects.
Response read_emoji(const DsCaller& caller, const json& body, DsWorld& world) {
  ordered_json usable = ordered_json::array();
  if (body.value("want_usable", false)) {
    for (const auto& [id, group] : world.groups) {
      if (!member_of(group, caller.user_id)) continue;
      for (const auto& e : group.emoji) usable.push_back(e);
    }
  }
  ordered_json objects = ordered_json::array();
  for (const auto& hash : body.value("content_hashes", json::array())) {
    if (!hash.is_string()) return bad_request("content_hashes holds texts");
    auto found = world.emoji_objects.find(hash.get<std::string>());
    if (found != world.emoji_objects.end()) objects.push_back(found->second);
  }
  return json_response(200, {{"usable", std::move(usable)}, {"objects", std::move(objects)}});
}

Response messages_delete(const DsCaller& caller, const json& body, DsWorld& world) {
  auto found = world.messages.find(text_or(body, "message_id", ""));
  if (found == world.messages.end()) return error_response(404, "not_found", "no such message");
  if (text_or(body, "actor_id", caller.user_id) != caller.user_id) return forbidden("actor_id is not the signing user");
  // Refused and unmatched requests have returned by now, so message_deletes holds just the deletes
  // that went through. The erase must come after the last use of found, which it invalidates.
  world.message_deletes.push_back(ordered_json::parse(body.dump()));
  world.messages.erase(found);
  return no_content();
}

// Only records the request: the same hash sent twice makes two entries and two 204 answers.
Response attachments_delete(const DsCaller&, const json& body, DsWorld& world) {
  if (!body.contains("content_hash") || !body["content_hash"].is_string()) return bad_request("content_hash is required");
  world.attachment_deletes.push_back(ordered_json::parse(body.dump()));
  return no_content();
}

Response devices_revoke(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  if (!body.contains("device_id") || !body["device_id"].is_string()) return bad_request("device_id is required");
  // Logged before the lookup, so a request naming an unknown or already revoked device is recorded
  // too, unlike in messages_delete.
  world.device_revocations.push_back(ordered_json::parse(body.dump()));
  auto found = world.devices.find({caller.user_id, body["device_id"].get<std::string>()});
  // The lookup uses the signer's own id, so another user's device reads as not_found. Revoking the
  // same device twice gives ok and then not_found, both with status 200.
  if (found == world.devices.end() || found->second.revoked) return json_response(200, {{"status", "not_found"}});
  // The record stays in the map with the flag set, because authenticate_device needs its key to
  // verify a later request before it can answer device_revoked.
  found->second.revoked = true;
  ordered_json out;
  out["status"] = "ok";
  out["device_name"] = found->second.name ? ordered_json(*found->second.name) : ordered_json(nullptr);
  return json_response(200, out);
}

// The commit log of a conversation; the testbed keeps none, so every read is empty.
Response commits_since(const DsCaller& caller, const json& body, DsWorld&) {
  // The checks run even though there is nothing to read, so a body for another user still gets 403
  // and one without a conversation_id gets 400.
  if (auto refused = check_acting_user(caller, body)) return *refused;
  if (!body.contains("conversation_id") || !body["conversation_id"].is_string()) {
    return bad_request("conversation_id is required");
  }
  return json_response(200, {{"commits", ordered_json::array()}});
}

// Registration under a session token. The request-signing key reaches the testbed with
// the /_test/ds/seed control (a real deployment learns it from the device certificate).
Response register_device(const Request& request, ServerState& state) {
  auto user = authenticate_session(request, state.ds);
  if (!user) return std::move(user.error());
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  if (!body->contains("device_id") || !(*body)["device_id"].is_string()) return bad_request("device_id is required");
  const std::string device_id = (*body)["device_id"].get<std::string>();
  // The map is keyed by user and device together, so finding the same device id under another user
  // takes a walk over the keys. If user A holds d1, user B gets 409 for d1, while A may register
  // it again.
  for (const auto& [key, device] : state.ds.devices) {
    if (key.second == device_id && key.first != *user) {
      return error_response(409, "conflict", "device id taken");
    }
  }
  // operator[] makes a new record or returns the existing one, so registering again changes at
  // most the name and leaves the key and the revoked flag as they were.
  DsDevice& device = state.ds.devices[{*user, device_id}];
  if (body->contains("device_name") && (*body)["device_name"].is_string()) {
    device.name = (*body)["device_name"].get<std::string>();
  }
  return no_content();
}

}  // namespace

// Handlers wrapped in signed_route receive a verified caller. account_status and register_device
// are added bare because they authenticate by themselves, so another handler added bare has to do
// its own check. The /_test/ controls ask for no credential.
void register_ds_routes(RouteTable& routes) {
  routes.add("POST", "/v1/directory/bootstrap", signed_route(directory_bootstrap));
  routes.add("POST", "/v1/directory/group", signed_route(directory_group));
  routes.add("POST", "/v1/directory/users", signed_route(directory_users));
  routes.add("POST", "/v1/read/account-status", account_status);
  routes.add("POST", "/v1/messages/lookup", signed_route(messages_lookup));
  routes.add("POST", "/v1/livekit/token", signed_route(livekit_token));
  routes.add("POST", "/v1/livekit/identities", signed_route(livekit_identities));
  routes.add("POST", "/v1/read/emoji", signed_route(read_emoji));
  routes.add("POST", "/v1/messages/delete", signed_route(messages_delete));
  routes.add("POST", "/v1/attachments/delete", signed_route(attachments_delete));
  routes.add("POST", "/v1/devices/revoke", signed_route(devices_revoke));
  routes.add("POST", "/v1/auth/register-device", register_device);
  routes.add("POST", "/v1/commits/since", signed_route(commits_since));

  routes.add("POST", "/_test/ds/seed", [](const Request& request, ServerState& state) {
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    if (auto error = seed_ds_world(state.ds, *body)) return bad_request(*error);
    return json_response(200, {{"ok", true}});
  });
  // The whole world is replaced at once, so devices, sessions, the token counter and the write
  // logs go back to their defaults together.
  routes.add("POST", "/_test/ds/reset", [](const Request&, ServerState& state) {
    state.ds = DsWorld{};
    return json_response(200, {{"ok", true}});
  });
  // What the write endpoints received.
  routes.add("GET", "/_test/ds/writes", [](const Request&, ServerState& state) {
    // Copies the lists without emptying them, so repeated reads give the same entries until
    // something else changes the world.
    ordered_json out;
    out["room_tokens"] = state.ds.issued_room_tokens;
    out["message_deletes"] = state.ds.message_deletes;
    out["attachment_deletes"] = state.ds.attachment_deletes;
    out["device_revocations"] = state.ds.device_revocations;
    return json_response(200, out);
  });
}

}  // namespace venlox::testbed
