#pragma once
// Carrying out a previewed import: the group (created, or one the user administers), its
// icon, the missing categories and channels, the export's channel order in an existing group,
// the custom emoji, a live invite link and, when asked, invitations by e-mail. One failed item
// is recorded and the next follows; only reading the export, finding and planning against the
// target, creating the group and reading it back stop the import. Nothing is kept on this
// device: a second run over the same group compares names with what the group now holds and
// creates only what is still missing, so a run cut short (or killed) is finished by another.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/import/import_rules.hpp"
#include "venlox/engine/import/import_target.hpp"
#include "venlox/engine/invites/invite_links.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::import {

struct ImportApplyOptions {
  bool include_archived = false;
  bool invite_by_email = false;
  friend bool operator==(const ImportApplyOptions&, const ImportApplyOptions&) = default;
};
// Absent or null: both false. An object with the two optional booleans, or the two booleans
// as an array in that order; anything else is refused with the reason.
core::CoreResult<ImportApplyOptions> read_import_apply_options(const nlohmann::ordered_json* value);

struct EmailInviteResult {
  std::string username;
  std::string display_name;
  std::string email;
  std::string outcome;  // "invited", "already_invited", "already_member", "you", "no_account", "failed"
  friend bool operator==(const EmailInviteResult&, const EmailInviteResult&) = default;
};

struct ImportApplyResult {
  std::string group_id;
  std::string group_name;
  bool created_group = false;
  bool icon_set = false;
  std::uint32_t categories_created = 0;
  std::uint32_t channels_created = 0;
  std::uint32_t channels_moved = 0;
  std::uint32_t emoji_uploaded = 0;
  std::uint32_t categories_existing = 0;
  std::uint32_t channels_existing = 0;
  std::uint32_t emoji_existing = 0;
  std::vector<ImportFailure> failures;
  std::optional<nlohmann::ordered_json> invite_link;  // the created link's record
  bool invite_link_existing = false;
  std::vector<EmailInviteResult> email_invites;
};
nlohmann::ordered_json import_apply_result_json(const ImportApplyResult& result);

// The folder files sent from an export must lie in: the picked folder, or a picked file's
// folder, links resolved.
std::filesystem::path export_root_of(const std::filesystem::path& picked);
// The file's canonical path when it lies inside the canonical root; "<name>: the file is
// missing from the export" for a path inside the root that names nothing; otherwise the error
// "<name>: the file is outside the export" (also when it cannot be resolved).
core::CoreResult<std::filesystem::path> file_inside_export(const std::filesystem::path& root,
                                                           const std::filesystem::path& file, std::string_view name);

// One move of the ordering step: the channel to `position` within its category (none: the
// uncategorised ones).
struct ChannelMove {
  std::string channel_id;
  std::optional<std::string> category_id;
  std::uint32_t position = 0;
  friend bool operator==(const ChannelMove&, const ChannelMove&) = default;
};
// The moves that put the group's channels into the plan's order, slot by slot (the
// uncategorised slot, then each planned category); names compared ignoring case. A wanted
// channel the group lacks still takes its index.
std::vector<ChannelMove> channel_order_moves(const GroupRecord& group, const venlox::import::ImportPlan& plan);

// The "[import] <Source> into <group>: ..." line.
std::string import_apply_log_line(venlox::import::SourceKind source, const ImportApplyResult& result);

struct ImportApplyRequest {
  std::string user_id;
  std::optional<std::string> target;  // absent or "new": a new group
  ImportApplyOptions options;
};

// The import of an export already read; `export_root` bounds the files sent from it.
boost::asio::awaitable<core::CoreResult<ImportApplyResult>> apply_parsed_import(
    std::shared_ptr<core::AppState> state, const venlox::import::ParsedExport& source,
    std::filesystem::path export_root, ImportApplyRequest request);

// Reads the picked export, then imports it.
boost::asio::awaitable<core::CoreResult<ImportApplyResult>> import_apply(std::shared_ptr<core::AppState> state,
                                                                         venlox::import::ImportSource source,
                                                                         std::string path, ImportApplyRequest request);

}  // namespace venlox::engine::import
