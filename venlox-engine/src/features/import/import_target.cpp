/*
 * Finds the group an import goes into and plans against what that group already holds. Group
 * records come from one listing of the user's groups; they are matched by name or checked by id,
 * then turned, together with the group's emoji, into the state the plan builder compares the
 * export with. Emoji pictures are matched on the blocking pool, and a failure there costs only the
 * matches, not the plan.
 */
#include "venlox/engine/import/import_target.hpp"

#include <exception>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/import/import_rules.hpp"

namespace venlox::engine::import {

namespace asio = boost::asio;
namespace vi = venlox::import;

// Offers only groups the user administers, compared by import_name_key. Several can share a name,
// and they come back in the order of the listing.
std::vector<ImportCandidate> import_candidates(const std::vector<GroupRecord>& groups, std::string_view export_name) {
  const std::string wanted = import_name_key(export_name);
  std::vector<ImportCandidate> out;
  for (const auto& group : groups) {
    if (group.current_user_role == "admin" && import_name_key(group.group.name) == wanted) {
      out.push_back(ImportCandidate{.group_id = group.group.id, .name = group.group.name});
    }
  }
  return out;
}

// A listed group without the admin role and a group not in the listing give different errors. The
// record returned is a copy, so the listing stays usable.
core::CoreResult<GroupRecord> check_import_target(const std::vector<GroupRecord>& groups, std::string_view group_id) {
  for (const auto& group : groups) {
    if (group.group.id != group_id) continue;
    if (group.current_user_role != "admin") return std::unexpected(import_admin_only_error());
    return group;
  }
  return std::unexpected(not_group_member_error());
}

// Two emoji with the same content hash share one entry, which keeps both shortcodes in listed
// order.
emoji::ExistingEmoji existing_emoji_digests(const std::vector<emoji::CustomEmoji>& listed) {
  emoji::ExistingEmoji out;
  for (const auto& e : listed) out[e.content_hash].push_back(e.shortcode);
  return out;
}

std::vector<emoji::ImportEmojiCandidate> emoji_match_candidates(const vi::ParsedExport& source) {
  std::vector<emoji::ImportEmojiCandidate> out;
  for (const auto& [id, e] : source.emoji) {
    auto path = local_picture_file(e.image);
    // Emoji without a local picture file are left out, as there is nothing on disk to compare.
    if (!path) continue;
    out.push_back(emoji::ImportEmojiCandidate{.key = id, .name = e.name, .name_match_only = true, .path = std::move(*path)});
  }
  return out;
}

vi::ImportTargetState existing_group_state(const GroupRecord& group, const std::vector<emoji::CustomEmoji>& listed,
                                           std::map<std::string, std::string> matches, bool include_archived) {
  // Channels carry only a category id, so the names are gathered first. A channel whose id is not
  // found here is listed with no category.
  std::map<std::string, std::string> category_names;
  for (const auto& category : group.categories) category_names.emplace(category.id, category.name);
  vi::ImportTargetState out;
  for (const auto& category : group.categories) out.existing_categories.push_back(category.name);
  for (const auto& channel : group.channels) {
    std::optional<std::string> category;
    if (channel.category_id) {
      if (auto found = category_names.find(*channel.category_id); found != category_names.end()) category = found->second;
    }
    out.existing_channels.emplace_back(channel.name, std::move(category));
  }
  for (const auto& e : listed) out.existing_emoji.push_back(e.shortcode);
  out.known_emoji = std::move(matches);
  out.include_archived = include_archived;
  return out;
}

asio::awaitable<core::CoreResult<std::vector<GroupRecord>>> list_import_groups(std::shared_ptr<core::AppState> state,
                                                                               std::string user_id) {
  auto listing = groups::load_user_groups(std::move(state), std::move(user_id));
  co_return co_await std::move(listing);
}

// Looks for membership only: unlike check_import_target, it returns the group whatever role the
// user has in it.
asio::awaitable<core::CoreResult<GroupRecord>> fetch_target_group(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id, std::string group_id) {
  auto listing = list_import_groups(std::move(state), std::move(user_id));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (auto& group : *listed) {
    if (group.group.id == group_id) co_return std::move(group);
  }
  co_return std::unexpected(not_group_member_error());
}

// The export and the group are held by reference across the awaits, so both must outlive this
// coroutine. Failing to list the group's emoji is an error, unlike a failed match.
asio::awaitable<core::CoreResult<vi::ImportPlan>> plan_for_target(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id, const vi::ParsedExport& source,
                                                                  const GroupRecord& group, bool include_archived) {
  auto listing = emoji::list_group_emoji(state, group.group.id, std::move(user_id));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::map<std::string, std::string> matches;
  auto candidates = emoji_match_candidates(source);
  // With no pictures to compare, the blocking pool is not used and the matches stay empty.
  if (!candidates.empty()) {
    try {
      // The task owns its candidates and digests, so the pool thread touches nothing in this
      // frame. The digests are built as a separate map because the listing is needed again for the
      // plan. The lambda is mutable so that it can move its captures out.
      auto matching = core::on_blocking_pool(
          state->runtime().blocking_pool(),
          [candidates = std::move(candidates), existing = existing_emoji_digests(*listed)]() mutable
          -> std::optional<std::map<std::string, std::string>> {
            try {
              return emoji::prepare_import_emoji_matches(std::move(candidates), std::move(existing));
            } catch (const std::exception&) {
              return std::nullopt;
            }
          });
      // An empty result means the matching threw inside the task, and it leaves the matches empty.
      if (auto matched = co_await std::move(matching)) matches = std::move(*matched);
    } catch (const std::exception&) {
      // A failed matching task plans with no matches.
    }
  }
  co_return vi::build_import_plan(source, existing_group_state(group, *listed, std::move(matches), include_archived));
}

// The plan is made against a group with no categories, channels or emoji, so only the archive
// choice is set.
vi::ImportPlan plan_without_target(const vi::ParsedExport& source, bool include_archived) {
  vi::ImportTargetState empty;
  empty.include_archived = include_archived;
  return vi::build_import_plan(source, empty);
}

}  // namespace venlox::engine::import
