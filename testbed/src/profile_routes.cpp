// A user's own profile and preferences. Only the signing user changes them. A handle is
// checked against the service's rule when it changes and must not belong to anyone else;
// the preferences text is kept exactly as sent and handed back by the bootstrap read.
#include <algorithm>

#include "ds_route_helpers.hpp"
#include "venlox/api/text_rules.hpp"
#include "venlox/core/ds/profile_calls.hpp"
#include "venlox/testbed/dm_world.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response save_preferences(const DsCaller& caller, const core::SavePreferencesRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  world.directories[caller.user_id].preferences = body.preferences;
  return no_content();
}

// A given value replaces the stored one, an empty text clears an optional one, an absent
// one stays. The phone number is accepted and not kept.
Response update_profile(const DsCaller& caller, const core::ProfileUpdateRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  auto found = world.users.find(caller.user_id);
  if (found == world.users.end()) return error_response(404, "not_found", "no such user");
  core::UserWire& user = found->second;
  if (body.username && *body.username != user.username) {
    if (!api::valid_handle(*body.username)) {
      return bad_request("Handles are 3-32 characters: lowercase letters, digits, '_', '.' or '-'");
    }
    const bool taken = std::any_of(world.users.begin(), world.users.end(), [&](const auto& entry) {
      return entry.first != caller.user_id && entry.second.username == *body.username;
    });
    if (taken) return error_response(409, "username_taken", "That handle is already taken");
  }
  auto apply = [](std::optional<std::string>& stored, const std::optional<std::string>& given) {
    if (!given) return;
    if (given->empty()) stored.reset();
    else stored = *given;
  };
  const core::UserWire before = user;
  if (body.username) {
    user.username = *body.username;
    if (auto account = world.accounts.find(caller.user_id); account != world.accounts.end()) {
      account->second.username = *body.username;
    }
  }
  apply(user.preferred_name, body.preferred_name);
  apply(user.avatar_url, body.avatar_url);
  Response answer = no_content();
  if (user == before) return answer;
  // Whoever shows this user reads the profile again: the user's own devices, and the members
  // of the groups and direct conversations they are in.
  std::vector<std::string> rooms;
  for (const auto& [id, group] : world.groups) {
    if (group_member(group, caller.user_id)) rooms.push_back(id);
  }
  for (const auto& [id, dm] : world.dm_channels) {
    if (dm_member(dm, caller.user_id)) rooms.push_back(id);
  }
  answer.room_events = profile_changed_events(caller.user_id, rooms);
  return answer;
}

}  // namespace

void register_profile_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kSavePreferencesPath), signed_route(save_preferences));
  routes.add("POST", std::string(core::kProfileUpdatePath), signed_route(update_profile));
}

}  // namespace venlox::testbed
