#pragma once
// The one in-memory form every reader of a foreign chat export fills (DiscordChatExporter
// folders, the Discord bridge's live snapshot, Slack, Telegram and Matrix exports) and every
// import step reads: the plan, the apply step, the history replay and the bridge. A plain owned
// value tree; ids are the source's own texts, compared bytewise, never numbers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace venlox::import {

// Which reader made the export (stored as one byte; the numbers are fixed).
// Each source's reader writes its own (see import_sources.inc).
enum class ExportFormat : std::uint8_t {
#define VENLOX_IMPORT_SOURCE(id, key, title, id_shape, unknown_author_id, format, format_byte, ...) format = format_byte,
#include "venlox/api/import_sources.inc"
#undef VENLOX_IMPORT_SOURCE
  discord_snapshot = 2,  // the Discord bridge's live server snapshot
};

// Where a media file lives. Paths stay paths (they need not be UTF-8); only writing one into
// JSON asks that they be text.
struct LocalMedia {
  std::filesystem::path path;
  friend bool operator==(const LocalMedia&, const LocalMedia&) = default;
};
struct RemoteMedia {
  std::string url;  // the bytes are only on the source service
  friend bool operator==(const RemoteMedia&, const RemoteMedia&) = default;
};
struct ArchivedMedia {
  std::filesystem::path archive;  // the ZIP file
  std::string entry;              // the entry's name inside it; nothing is unpacked while reading
  friend bool operator==(const ArchivedMedia&, const ArchivedMedia&) = default;
};
using MediaSource = std::variant<LocalMedia, RemoteMedia, ArchivedMedia>;

struct ChannelKind {
  enum Tag : std::uint8_t { text, voice, announcement, forum, stage, thread, direct, unsupported };
  Tag tag = text;
  std::string source_type;  // for `unsupported`: the source's own type text ("1", "GuildDirectory")

  static ChannelKind of(Tag tag) { return ChannelKind{tag, {}}; }
  static ChannelKind unsupported_type(std::string type) { return ChannelKind{unsupported, std::move(type)}; }
  friend bool operator==(const ChannelKind&, const ChannelKind&) = default;
};

struct ExportCategory {
  std::optional<std::int64_t> position;
  std::string id;
  std::string name;
  friend bool operator==(const ExportCategory&, const ExportCategory&) = default;
};

// A per-role or per-person permission rule, Discord bit numbering.
struct ExportOverwrite {
  bool is_member = false;  // true: `target_id` is a person; false: a role
  std::string target_id;
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  friend bool operator==(const ExportOverwrite&, const ExportOverwrite&) = default;
};

struct ExportAttachment {
  std::string id;
  std::string file_name;
  MediaSource source;
  std::uint64_t size_bytes = 0;  // as the source declares it, 0 when unknown
  friend bool operator==(const ExportAttachment&, const ExportAttachment&) = default;
};

struct ExportReaction {
  std::string emoji_name;
  std::optional<std::string> emoji_id;  // a custom emoji: key into ParsedExport::emoji
  std::uint64_t count = 0;
  friend bool operator==(const ExportReaction&, const ExportReaction&) = default;
};

struct ExportMessage {
  std::string id;
  std::string sent_at;    // the send time as the source writes it
  std::string author_id;  // key into `people`; may be empty or have no entry
  std::string content;    // markdown (empty for system messages)
  std::vector<ExportAttachment> attachments;
  std::vector<ExportReaction> reactions;
  std::vector<std::string> mentions;
  std::vector<std::string> stickers;
  std::optional<std::string> edited_at;    // present: the message was edited
  std::optional<std::string> system_kind;  // present: a system message, never replayed
  std::optional<std::string> reply_to;
  std::optional<std::string> thread_root;
  std::int64_t timestamp_ms = 0;
  std::uint64_t embeds = 0;
  bool pinned = false;
  friend bool operator==(const ExportMessage&, const ExportMessage&) = default;
};

// The kind a message has when it is an event that was never decrypted.
inline constexpr std::string_view kUndecryptableKind = "m.room.encrypted";

struct ExportChannel {
  std::optional<std::int64_t> position;
  std::optional<ExportCategory> category;
  std::string id;
  std::string name;
  std::vector<ExportOverwrite> overwrites;
  std::vector<std::string> member_ids;
  std::vector<ExportMessage> messages;
  std::optional<std::string> topic;
  std::optional<std::string> parent_id;  // a thread's channel
  std::optional<std::filesystem::path> source_path;
  ChannelKind kind;
  bool is_private = false;
  bool is_archived = false;
  friend bool operator==(const ExportChannel&, const ExportChannel&) = default;
};

struct ExportRole {
  std::optional<std::uint64_t> permissions;  // absent when the source does not give them
  std::string id;
  std::string name;
  std::int64_t position = 0;
  bool is_managed = false;   // an integration's (bot's) role
  bool is_everyone = false;  // the server's everyone role, whose id is the server's
  friend bool operator==(const ExportRole&, const ExportRole&) = default;
};

struct ExportPerson {
  std::string id;
  std::string name;
  std::vector<std::string> role_ids;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<MediaSource> avatar;
  bool is_bot = false;
  bool is_active = false;   // a current member: planned even without messages
  bool is_admin = false;    // the source marks the person administrator or owner
  bool is_deleted = false;  // a deleted account: never planned
  friend bool operator==(const ExportPerson&, const ExportPerson&) = default;
};

struct ExportEmoji {
  std::string id;
  std::string name;
  std::optional<std::string> alias_of;  // the id of the emoji this one is an alias of
  std::optional<MediaSource> image;
  std::uint64_t use_count = 0;
  bool animated = false;
  friend bool operator==(const ExportEmoji&, const ExportEmoji&) = default;
};

struct ExportUserGroup {
  std::string source_id;
  std::string handle;
  std::string name;
  std::vector<std::string> members;  // person ids in an export, names in a plan
  std::optional<std::string> description;
  friend bool operator==(const ExportUserGroup&, const ExportUserGroup&) = default;
};

struct ParsedExport {
  std::string source_id;  // empty: the reader recognised nothing
  std::string name;
  std::optional<MediaSource> icon;
  std::vector<ExportChannel> channels;  // threads are channels too
  std::vector<ExportCategory> categories;
  std::vector<ExportRole> roles;
  std::vector<ExportUserGroup> user_groups;
  std::vector<std::string> warnings;  // what the reader tolerated, in the order met
  std::optional<std::string> owner_id;
  std::map<std::string, ExportPerson> people;  // bytewise id order
  std::map<std::string, ExportEmoji> emoji;
  bool has_snapshot = false;
  ExportFormat format = ExportFormat::discord_chat_exporter;
  friend bool operator==(const ParsedExport&, const ParsedExport&) = default;
};

// Whether the path names an existing regular file (after links). A path that cannot be
// examined (missing, a folder, no permission) does not.
bool is_existing_regular_file(const std::filesystem::path& path);

}  // namespace venlox::import
