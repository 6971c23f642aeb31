#pragma once
// Groups as a whole: creating one (its id, creation time and default channel ids made on
// the device, then its MLS group and the announcement in the owner's inbox room),
// updating and deleting it (administrators only, checked with the delivery service first),
// listing the user's groups (also from the saved directory while the service is out of
// reach, with the listed channels' names cached locally) and finding a group by its slug.
// The device keeps no table of groups: every change is one signed request and the device
// learns what the service holds through the listings.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/ds/group_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::groups {

// One listed group with the listing user's role, its channels and categories in the
// directory's order.
struct GroupWithChannels {
  core::GroupWire group;
  std::string current_user_role;
  std::vector<core::ChannelWire> channels;
  std::vector<core::ChannelCategoryWire> categories;
};

// {"id","name","description","owner_id","created_at"}
nlohmann::ordered_json group_json(const core::GroupWire& group);
// The group's keys, then "current_user_role", "channels", "categories".
nlohmann::ordered_json group_with_channels_json(const GroupWithChannels& group);
// {"id","name","description"}, description null when there is none.
nlohmann::ordered_json group_preview_json(const core::GroupPreview& preview);

// What a creation sends: a new ULID for the group and for each default channel asked for,
// and the time now ("+00:00").
core::CoreResult<core::CreateGroupRequest> new_group_request(std::string name, std::optional<std::string> description,
                                                             std::string owner_id, bool default_text_channel,
                                                             bool default_voice_channel);

// Records the creation (unfinished_creation.hpp) and sends it; after it was accepted, makes
// and reconciles the group's MLS group and announces the group in "inbox-<owner id>" (those
// steps only log their failures; what they leave undone is settled later). The group as sent.
boost::asio::awaitable<core::CoreResult<core::GroupWire>> create_group(std::shared_ptr<core::AppState> state,
                                                                       std::string name,
                                                                       std::optional<std::string> description,
                                                                       std::string owner_id,
                                                                       bool default_text_channel,
                                                                       bool default_voice_channel);

// In the background, settles every group creation an earlier run left unfinished (see
// mls/unfinished_creation.hpp); a finished one is reconciled and announced as its creation
// would have been. Each failure is one log line.
void spawn_settle_unfinished_creations(std::shared_ptr<core::AppState> state);

// Administrators only ("update group settings"); none leaves a property unchanged. The
// group as the service holds it afterwards; the change is announced in the group's room.
boost::asio::awaitable<core::CoreResult<core::GroupWire>> update_group(std::shared_ptr<core::AppState> state,
                                                                       std::string group_id,
                                                                       std::string requester_id,
                                                                       std::optional<std::string> name,
                                                                       std::optional<std::string> description,
                                                                       std::optional<std::string> icon_url);

// Administrators only ("delete the group"). Nothing on the device changes.
boost::asio::awaitable<core::CoreResult<void>> delete_group(std::shared_ptr<core::AppState> state,
                                                            std::string group_id, std::string requester_id);

// The user's groups from the directory (or its saved copy), in the directory's order.
boost::asio::awaitable<core::CoreResult<std::vector<core::GroupWire>>> list_user_groups(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The same with role, channels and categories; every listed channel's name is cached in
// `conversation_cache` when the account database is open.
boost::asio::awaitable<core::CoreResult<std::vector<GroupWithChannels>>> load_user_groups(
    std::shared_ptr<core::AppState> state, std::string user_id);
// The same from the directory saved in the account database, asking nothing of the service;
// none when there is no saved copy for the user (or no open database).
boost::asio::awaitable<std::optional<std::vector<GroupWithChannels>>> load_saved_user_groups(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The group bearing the slug (sent unchanged); "No group found with slug '<slug>'" when
// none does.
boost::asio::awaitable<core::CoreResult<core::GroupPreview>> search_group_by_slug(std::shared_ptr<core::AppState> state,
                                                                                  std::string slug);

}  // namespace venlox::engine::groups
