/*
 * Sets, resets and lists the names and avatars users carry within groups. Both writes build a
 * request, post it and hand back the result of the post. Both lists pass the answer through the
 * same normalization, so callers see a missing text in one form only. Listing a group's aliases
 * also refreshes the local alias cache, on a best-effort basis.
 */
#include "venlox/engine/groups/aliases.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/channel_calls.hpp"
#include "venlox/engine/stores/group_alias_cache.hpp"

namespace venlox::engine::groups {

namespace {

namespace asio = boost::asio;

// An empty text and a missing one mean the same to callers, so both become nullopt: "" gives
// nullopt, while "Ann" stays as it is.
std::optional<std::string> none_when_empty(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::vector<GroupAlias> normalized(const std::vector<core::GroupAliasWire>& wires) {
  std::vector<GroupAlias> out;
  out.reserve(wires.size());
  for (const auto& wire : wires) out.push_back(normalize_group_alias(wire));
  return out;
}

}  // namespace

api::ordered_json to_json(const GroupAlias& alias) { return api::to_wire_json(alias); }

// Starting from an explicit array makes an empty list serialize as [] instead of null.
api::ordered_json to_json(const std::vector<GroupAlias>& aliases) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& alias : aliases) out.push_back(to_json(alias));
  return out;
}

// The ids are copied unchanged; only the two optional texts are normalized.
GroupAlias normalize_group_alias(const core::GroupAliasWire& wire) {
  return GroupAlias{.group_id = wire.group_id,
                    .user_id = wire.user_id,
                    .display_name = none_when_empty(wire.display_name),
                    .avatar_url = none_when_empty(wire.avatar_url)};
}

// An absent field means no change to it, so at least one must be present. Presence is what counts:
// an empty display name passes the check and is sent as an empty text.
asio::awaitable<core::CoreResult<void>> set_group_alias(std::shared_ptr<core::AppState> state, std::string user_id,
                                                        std::optional<std::string> group_id,
                                                        std::optional<std::string> display_name,
                                                        std::optional<std::string> avatar_url) {
  if (!display_name && !avatar_url) {
    co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::NothingToChange, "nothing to change"));
  }
  const core::SetGroupAliasRequest request{.user_id = std::move(user_id),
                                           .group_id = std::move(group_id),
                                           .display_name = std::move(display_name),
                                           .avatar_url = std::move(avatar_url)};
  auto post_call = core::ds_post_change(std::move(state), core::kSetGroupAliasPath, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

// All three ids are plain strings, so the compiler will not notice swapped arguments: first the
// group, then the user whose alias is reset, last the one who asks.
asio::awaitable<core::CoreResult<void>> reset_group_alias(std::shared_ptr<core::AppState> state, std::string group_id,
                                                          std::string user_id, std::string requester_id) {
  const core::ResetGroupAliasRequest request{
      .requester_id = std::move(requester_id), .group_id = std::move(group_id), .user_id = std::move(user_id)};
  auto post_call = core::ds_post_change(std::move(state), core::kResetGroupAliasPath, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<core::CoreResult<std::vector<GroupAlias>>> list_my_aliases(std::shared_ptr<core::AppState> state,
                                                                           std::string user_id) {
  auto read_call = core::ds_read_my_aliases(std::move(state), std::move(user_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return normalized(answer->aliases);
}

asio::awaitable<core::CoreResult<std::vector<GroupAlias>>> list_group_aliases(std::shared_ptr<core::AppState> state,
                                                                              std::string group_id,
                                                                              std::string requester_id) {
  // The group id is copied into the request because the cache refresh below needs it again.
  auto read_call = core::ds_read_group_aliases(state, core::GroupAliasesRequest{.user_id = std::move(requester_id),
                                                                                .group_id = group_id});
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A refused requester gets an empty list as a success, not an error. Returning here also leaves
  // the cached names untouched, so a refusal is not mistaken for a group without aliases.
  if (!answer->authorized) co_return std::vector<GroupAlias>{};
  std::vector<GroupAlias> aliases = normalized(answer->aliases);

  std::vector<CachedAliasName> names;
  names.reserve(aliases.size());
  // Users without a display name are passed on too, with nullopt as their name.
  for (const auto& alias : aliases) names.push_back({alias.user_id, alias.display_name});
  auto& slot = *state->db();
  // Locked only after the network read, so other database users do not wait for it. The connection
  // is tested under the lock, as the slot may hold none.
  auto guard = co_await slot.mutex.lock();
  if (slot.connection) {
    // A failed refresh is only logged: the fetched list is complete without the cache and is still
    // returned.
    if (auto refreshed = refresh_group_alias_cache(*slot.connection, group_id, names); !refreshed) {
      core::diag_log("[aliases] group_alias_cache not refreshed: " + refreshed.error().display());
    }
  }
  co_return aliases;
}

}  // namespace venlox::engine::groups
