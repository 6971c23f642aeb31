#pragma once
// Where an import goes: the user's groups it could go into, the check that the user may
// import into a chosen one, and the plan against it. The plan builder decides what is
// created and what exists; this only gathers what the target already holds, custom emoji
// matched by their converted picture included.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/emoji/group_emoji.hpp"
#include "venlox/engine/emoji/import_matches.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"
#include "venlox/import/plan_builder.hpp"

namespace venlox::engine::import {

using GroupRecord = groups::GroupWithChannels;

struct ImportCandidate {
  std::string group_id;
  std::string name;
  friend bool operator==(const ImportCandidate&, const ImportCandidate&) = default;
};

// The groups, in list order, where the user's role is exactly "admin" and whose name is the
// export's ignoring letter case.
std::vector<ImportCandidate> import_candidates(const std::vector<GroupRecord>& groups, std::string_view export_name);

// The group with exactly that id: not_group_member when it is not listed, group_admin_only
// ("only group admins can import into a group") when the user's role is not exactly "admin".
core::CoreResult<GroupRecord> check_import_target(const std::vector<GroupRecord>& groups, std::string_view group_id);

// The content hash -> shortcodes of the group's emoji, in listing order.
emoji::ExistingEmoji existing_emoji_digests(const std::vector<emoji::CustomEmoji>& listed);

// The export emoji whose picture is a local file that exists, in the export's order; only a
// shortcode fitting the emoji's own name may match.
std::vector<emoji::ImportEmojiCandidate> emoji_match_candidates(const venlox::import::ParsedExport& source);

// What the planning is told about the target: its categories, its channels with their
// category's name (none for no category or an unknown one), its emoji and the matches.
venlox::import::ImportTargetState existing_group_state(const GroupRecord& group,
                                                       const std::vector<emoji::CustomEmoji>& listed,
                                                       std::map<std::string, std::string> matches,
                                                       bool include_archived);

// The user's groups with role, channels and categories (or the saved copy of them).
boost::asio::awaitable<core::CoreResult<std::vector<GroupRecord>>> list_import_groups(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The group's current record; not_group_member when the user's list no longer has it. The
// role is not checked here.
boost::asio::awaitable<core::CoreResult<GroupRecord>> fetch_target_group(std::shared_ptr<core::AppState> state,
                                                                         std::string user_id, std::string group_id);

// Lists the target's emoji (its failure ends planning), matches the export's pictures on the
// blocking pool (a failed matching means no matches) and builds the plan.
boost::asio::awaitable<core::CoreResult<venlox::import::ImportPlan>> plan_for_target(
    std::shared_ptr<core::AppState> state, std::string user_id, const venlox::import::ParsedExport& source,
    const GroupRecord& group, bool include_archived);

// The plan into a new group: nothing exists there.
venlox::import::ImportPlan plan_without_target(const venlox::import::ParsedExport& source, bool include_archived);

}  // namespace venlox::engine::import
