#pragma once
// The import plan: the dry run of importing one export into a group (what would be created
// under which names, which emoji get which shortcodes, how roles and people map, what is
// skipped and why, media totals and advisory notes), and its JSON form, which the preview
// hands to the interface.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "venlox/api/json_fwd.hpp"
#include "venlox/import/import_sources.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

// The plan's source, written as its wire key.
using SourceKind = ImportSource;
SourceKind source_kind_of(ExportFormat format);
// The DiscordChatExporter reader's export and the bridge's live snapshot.
bool is_discord(ExportFormat format);

// The plan's permission names, with the Discord bits that select each (permission_list).
enum class Permission : std::uint8_t {
  view,                // bit 10
  send_messages,       // bit 11
  read_history,        // bit 16
  connect,             // bit 20
  speak,               // bit 21
  manage_channel,      // bit 4
  manage_messages,     // bit 13
  manage_permissions,  // bit 28
  attach_files,        // bit 15
  add_reactions,       // bit 6
  mention_everyone,    // bit 17
  create_threads,      // bits 35 and 36, either one
};
std::string_view permission_name(Permission permission);

struct MediaSummary {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // declared sizes, summed
  std::uint64_t local_present = 0;
  std::vector<std::filesystem::path> local_missing;
  std::uint64_t remote_only = 0;
  std::vector<std::string> remote_names;
  friend bool operator==(const MediaSummary&, const MediaSummary&) = default;
};

// One channel's (or thread's) own messages, as the plan shows them.
struct HistorySummary {
  std::uint64_t messages = 0;  // ordinary ones
  std::uint64_t system_messages = 0;
  std::optional<std::int64_t> first_ms;  // over ordinary messages only
  std::optional<std::int64_t> last_ms;
  std::uint64_t replies = 0;
  std::uint64_t pinned = 0;
  std::uint64_t edited = 0;
  std::uint64_t reactions = 0;  // the reactions' counts, summed
  std::uint64_t embeds = 0;
  std::uint64_t stickers = 0;
  MediaSummary media;
  std::uint64_t undecryptable = 0;
  friend bool operator==(const HistorySummary&, const HistorySummary&) = default;
};

struct PlannedCategory {
  std::string source_id;
  std::string name;  // final and unique
  bool exists = false;
  friend bool operator==(const PlannedCategory&, const PlannedCategory&) = default;
};

struct PlannedOverwrite {
  std::string target;  // the role's or person's name, or "role <id>" / "user <id>"
  std::vector<Permission> allow;
  std::vector<Permission> deny;
  std::uint32_t other_bits = 0;  // set bits of allow and deny that no permission covers
  bool member = false;           // true: a person; false: a role
  friend bool operator==(const PlannedOverwrite&, const PlannedOverwrite&) = default;
};

struct PlannedThread {
  HistorySummary history;
  std::string source_id;
  std::string name;  // as in the source
  std::optional<std::string> root_message_id;
  friend bool operator==(const PlannedThread&, const PlannedThread&) = default;
};

struct ChannelNote {
  enum Kind : std::uint8_t { announcement, forum, stage, archived, renamed };
  Kind kind = announcement;
  std::string from;  // renamed: the source name
  friend bool operator==(const ChannelNote&, const ChannelNote&) = default;
};

struct PlannedChannel {
  HistorySummary history;
  std::string source_id;
  std::string source_name;
  std::string name;  // final, unique within its category
  std::vector<PlannedOverwrite> overwrites;
  std::vector<PlannedThread> threads;
  std::vector<ChannelNote> notes;
  std::optional<std::string> category;  // the planned category's final name
  std::optional<std::string> description;
  bool is_voice = false;
  bool exists = false;
  bool is_private = false;
  bool archived = false;
  friend bool operator==(const PlannedChannel&, const PlannedChannel&) = default;
};

struct SkipReason {
  enum Kind : std::uint8_t { orphan_thread, direct, archived, unsupported };
  Kind kind = orphan_thread;
  std::string source_type;  // unsupported: the source's own type text
  friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

struct SkippedChannel {
  std::string name;  // as in the source
  SkipReason reason;
  friend bool operator==(const SkippedChannel&, const SkippedChannel&) = default;
};

struct EmojiNote {
  enum Kind : std::uint8_t { renamed, no_valid_shortcode, image_remote, image_missing, alias_target_missing };
  Kind kind = renamed;
  std::string collided_with;  // renamed: the shortcode that was taken
  friend bool operator==(const EmojiNote&, const EmojiNote&) = default;
};

struct PlannedEmoji {
  std::string source_id;
  std::string source_name;
  std::optional<std::string> shortcode;  // absent: it cannot be imported
  std::optional<std::string> alias_of;   // the alias target's name
  std::optional<MediaSource> image;
  std::optional<EmojiNote> note;
  std::uint64_t uses = 0;
  bool exists = false;  // the group already has it under `shortcode`
  bool animated = false;
  friend bool operator==(const PlannedEmoji&, const PlannedEmoji&) = default;
};

// Written as "admin", "member", "discarded", "bot".
enum class RoleMapping : std::uint8_t { admin = 0, member = 1, discarded = 2, bot = 3 };

struct PlannedRole {
  std::string source_id;
  std::string name;
  std::uint64_t holders = 0;
  RoleMapping maps_to = RoleMapping::discarded;
  friend bool operator==(const PlannedRole&, const PlannedRole&) = default;
};

struct PlannedPerson {
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  std::string source_id;
  std::string username;
  std::string display_name;
  std::vector<std::string> roles;     // role names
  std::vector<std::string> channels;  // channel labels ("<category> / <name>" or "<name>")
  std::optional<std::string> email;
  std::uint64_t messages = 0;
  bool is_bot = false;
  bool admin = false;
  friend bool operator==(const PlannedPerson&, const PlannedPerson&) = default;
};

// An advisory note: a kind and up to three numbers, whose names the kind gives.
struct PlanNote {
  enum Kind : std::uint8_t {
    no_emails,
    email_invites,             // with_email, without_email
    no_snapshot,
    no_workspace_snapshot,
    archived_skipped,          // count
    user_groups_not_imported,  // count
    private_channels,          // count
    roles_collapsed,           // discarded
    history_not_imported,      // messages
    history_importable,        // messages, files, bytes
    undecryptable,             // count
    files_not_in_export,       // count
  };
  Kind kind = no_emails;
  std::vector<std::uint64_t> values;
  friend bool operator==(const PlanNote&, const PlanNote&) = default;
};

struct PlanTotals {
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  std::uint64_t categories = 0;
  std::uint64_t channels = 0;
  std::uint64_t to_create_categories = 0;
  std::uint64_t to_create_channels = 0;
  std::uint64_t to_upload_emoji = 0;
  std::uint64_t threads = 0;
  std::uint64_t messages = 0;
  std::uint64_t system_messages = 0;
  std::uint64_t media_files = 0;
  std::uint64_t media_bytes = 0;
  std::uint64_t media_missing = 0;
  std::uint64_t media_remote_only = 0;
  std::uint64_t emoji = 0;
  std::uint64_t people = 0;
  std::uint64_t overwrites = 0;
  std::uint64_t private_channels = 0;
  std::uint64_t archived_skipped = 0;
  std::uint64_t people_with_email = 0;
  std::uint64_t user_groups = 0;
  std::uint64_t undecryptable = 0;
  friend bool operator==(const PlanTotals&, const PlanTotals&) = default;
};

struct ImportPlan {
  PlanTotals totals;
  std::string group_name;
  std::optional<MediaSource> group_icon;
  std::vector<PlannedCategory> categories;
  std::vector<PlannedChannel> channels;
  std::vector<SkippedChannel> skipped_channels;
  std::vector<PlannedEmoji> emoji;
  std::vector<PlannedRole> roles;
  std::vector<PlannedPerson> people;
  std::vector<ExportUserGroup> user_groups;  // members as people's names
  std::vector<PlanNote> notes;
  std::vector<std::string> warnings;
  bool permissions_known = false;
  SourceKind source = SourceKind::discord;
  friend bool operator==(const ImportPlan&, const ImportPlan&) = default;
};

// ---- JSON form ----

// {"Local": path}, {"Remote": url} or {"InArchive": {"archive": path, "entry": name}}. A path
// is put in as its bytes: one that is not UTF-8 makes the writing of the JSON fail.
api::ordered_json media_source_json(const MediaSource& source);
api::ordered_json history_summary_json(const HistorySummary& history);
// The plan in its fixed key order, every absent optional as null, every list present.
api::ordered_json import_plan_json(const ImportPlan& plan);
// The compact text of it; the writer's error when a path is not valid UTF-8.
[[nodiscard]] std::expected<std::string, api::JsonError> import_plan_json_text(const ImportPlan& plan);

}  // namespace venlox::import
