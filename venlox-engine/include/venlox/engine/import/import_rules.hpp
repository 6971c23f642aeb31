#pragma once
// The rules the import commands apply to single items: who may import into a group, how a
// failed item is reported, how names are compared, which content type a file name implies,
// which remote media links may be fetched and the stable id an imported item gets.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/directory_records.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/import/import_plan.hpp"

namespace venlox::engine::import {

// "you are not a member of this group", coded not_group_member.
core::CoreError not_group_member_error();
// group_admin_only with the detail "only group admins can import into a group".
core::CoreError import_admin_only_error();

// One item of an import that failed, and the import went on. `error` is the error's display
// text: a coded error's message or detail alone, never its "core_error:" form.
struct ImportFailure {
  std::string kind;
  std::string name;
  std::string error;
  friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};
const api::WireRecord<ImportFailure>& wire_record(std::type_identity<ImportFailure>);
ImportFailure import_failure(std::string kind, std::string name, const core::CoreError& error);
// {"kind","name","error"}
nlohmann::ordered_json import_failure_json(const ImportFailure& failure);

// Full Unicode lower-casing, as the plan compares names with a group's.
std::string import_name_key(std::string_view name);

// By the file name's extension, lower-cased: "image/jpeg" for "a.JPG"; "application/
// octet-stream" for no extension, one that is not UTF-8, or one not in the media table.
std::string guess_content_type(const std::filesystem::path& file_name);

// The link when it may be fetched: https only, and only for a Slack export, whose files
// live on Slack's own hosts (a listed domain or a subdomain of one). Nothing else is fetched.
std::optional<std::string> allowed_remote_media_url(bool is_slack_export, std::string_view url);

// A 26-character ULID that the same four texts and time always give: the time (held to 48
// bits) then the first 10 bytes of a SHA-256 over a fixed label and the length-prefixed texts.
std::string import_item_ulid(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                             std::uint64_t time_ms);

// "<digits>:<rest>" (one leading "+" allowed, fitting 64 bits) as the number and the rest.
std::optional<std::pair<std::uint64_t, std::string>> parse_count_prefix(std::string_view text);

// A sender's name from an export: control characters (U+0000 to U+001F, U+007F to U+009F)
// dropped, at most 100 kept characters, then white space trimmed at both ends.
std::string sanitize_import_name(std::string_view name);

// One reaction as the history import keeps it.
struct ImportedReaction {
  std::string emoji;
  std::uint32_t count = 0;
  friend bool operator==(const ImportedReaction&, const ImportedReaction&) = default;
};
// The standard emoji's character for a listed name, then ":" and control characters dropped,
// at most 48 kept characters, white space trimmed; the count held to 32 bits. None for an
// empty name or a count of 0.
std::optional<ImportedReaction> reaction_from_export(const std::map<std::string, std::string>& standard_emoji,
                                                     std::string_view emoji_name, std::uint64_t count);

// The group's text channel an imported channel lands in: among the text channels named as
// wanted ignoring ASCII case, in stored order, the first whose category fits (named as wanted
// ignoring ASCII case; or, with no category wanted, none or an unknown one); else the first
// candidate, unless it has a category and a later one has none, which is then taken.
std::optional<std::string> pick_target_channel(const std::vector<core::ChannelWire>& channels,
                                               const std::vector<core::ChannelCategoryWire>& categories,
                                               std::string_view wanted_name,
                                               const std::optional<std::string>& wanted_category);

// A media file an import could not bring over.
enum class MissingReason { not_in_export, link_failed, too_large, not_allowed_host };
std::string_view missing_reason_text(MissingReason reason);
std::span<const std::string_view> wire_kind_names(std::type_identity<MissingReason>);
struct MissingFile {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string message_id;
  MissingReason reason = MissingReason::not_in_export;
  friend bool operator==(const MissingFile&, const MissingFile&) = default;
};
struct MissingReport {
  std::vector<MissingFile> listed;
  std::uint64_t unlisted = 0;
  friend bool operator==(const MissingReport&, const MissingReport&) = default;
};
const api::WireRecord<MissingFile>& wire_record(std::type_identity<MissingFile>);
// Read from its object or from [listed, unlisted].
const api::WireRecord<MissingReport>& wire_record(std::type_identity<MissingReport>);
// {"name","size_bytes","message_id","reason"}
nlohmann::ordered_json missing_file_json(const MissingFile& file);
// The reader of one entry; an unknown reason is the JSON layer's unknown-variant text.
core::CoreResult<MissingFile> read_missing_file(const nlohmann::json& value);

// An emoji picture that can be sent from this device: a local file (no link, no archive
// entry) whose path names an existing regular file; a missing file or a folder is none, as
// the plan counts it missing. Checks the file system.
std::optional<std::filesystem::path> local_picture_file(const std::optional<venlox::import::MediaSource>& image);

// What an applied import does with one planned emoji. Without a shortcode or without a
// local picture (a link, an archive entry, none) it is skipped uncounted; one the group has
// counts as existing whether or not its picture is still on disk; any other is uploaded from
// its picture, skipped when that file is gone (the plan counts it missing).
enum class EmojiApplyAction { skip, existing, upload };
struct EmojiApplyStep {
  EmojiApplyAction action = EmojiApplyAction::skip;
  std::filesystem::path picture;  // for an upload
};
EmojiApplyStep emoji_apply_step(const venlox::import::PlannedEmoji& emoji);

}  // namespace venlox::engine::import
