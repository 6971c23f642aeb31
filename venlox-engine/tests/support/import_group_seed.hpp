/*
 * Builds one JSON object with a single "groups" array, whose member rows, category and channel
 * refer to each other by id. The function seeds nothing itself and returns the value for the
 * caller to use. The result has no "conversations" entry, so the channel's id, kConversation,
 * counts on that conversation being set up separately.
 */
#pragma once
// The group the history import's tests replay into: G1 of the importer (in the role given) and
// one member, whose one text channel, in a category when one is named, is the joined
// conversation.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "groups_fixture.hpp"
#include "outbox_send_fixture.hpp"

namespace venlox::engine::testing {

inline nlohmann::json import_group_seed(std::string_view group_id, const std::string& importer, const std::string& role,
                                        const std::string& channel_name,
                                        std::optional<std::string> category = std::nullopt) {
  using nlohmann::ordered_json;
  ordered_json members = ordered_json::array();
  // The second role is wrapped in std::string because both pairs must have one type for the braced
  // list to be deduced.
  for (const auto& [user, user_role] : {std::pair{importer, role}, std::pair{kMemberUser, std::string("member")}}) {
    members.push_back({{"user_id", user}, {"username", user + "-name"}, {"preferred_name", nullptr},
                       {"avatar_url", nullptr}, {"role", user_role}, {"joined_at", kSeedTime}});
  }
  ordered_json categories = ordered_json::array();
  // The id "K1" must match the channel's category_id below. With no category given, this array
  // stays empty and category_id is null.
  if (category) categories.push_back({{"id", "K1"}, {"group_id", group_id}, {"name", *category}});
  ordered_json group = {{"group",
                         {{"id", group_id},
                          {"name", "Team"},
                          {"description", nullptr},
                          {"owner_id", importer},
                          {"created_at", kSeedTime}}},
                        {"channels", ordered_json::array({{{"id", kConversation},
                                                           {"group_id", group_id},
                                                           {"name", channel_name},
                                                           {"description", nullptr},
                                                           {"channel_type", "text"},
                                                           {"category_id", category ? ordered_json("K1") : ordered_json(nullptr)}}})},
                        {"categories", std::move(categories)},
                        {"members", std::move(members)}};
  // The text round trip turns the ordered value into the plain nlohmann::json that the signature
  // promises.
  return nlohmann::json::parse(ordered_json({{"groups", ordered_json::array({group})}}).dump());
}

}  // namespace venlox::engine::testing
