#pragma once
// The records of Discord's own formats as the importers meet them: DiscordChatExporter's JSON
// channel files (one exported channel or thread a file) and the server snapshot in the shapes
// of Discord's REST API ("discord-guild.json" beside an export, or the guild and channel
// values the Discord bridge receives). Foreign records (wire_record.hpp): an object or an
// array of the values in field order, every key optional, other keys skipped, a repeated key,
// a wrong type, a null where none is taken or an extra array value refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::import {

// ---- DiscordChatExporter channel files ----

struct DceGuild {
  std::string id;
  std::string name;
  std::optional<std::string> iconUrl;
};
struct DceChannel {
  std::string id;
  std::string type;  // "GuildTextChat", "GuildPublicThread", ...: any text is read
  std::optional<std::string> categoryId;  // for a thread, the channel it belongs to
  std::optional<std::string> category;
  std::string name;
  std::optional<std::string> topic;
  std::optional<std::int64_t> position;
};
struct DceRole {
  std::string id;
  std::string name;
  std::int64_t position = 0;
};
struct DceUser {
  std::string id;
  std::string name;
  std::optional<std::string> nickname;
  bool isBot = false;
  std::optional<std::string> avatarUrl;
  std::vector<DceRole> roles;
};
struct DceAttachment {
  std::string id;
  std::string url;
  std::string fileName;
  std::uint64_t fileSizeBytes = 0;
};
struct DceEmoji {
  std::optional<std::string> id;  // absent or empty for a standard Unicode emoji
  std::string name;
  bool isAnimated = false;
  std::optional<std::string> imageUrl;
};
struct DceSticker {
  std::string name;
};
struct DceReaction {
  DceEmoji emoji;
  std::uint64_t count = 0;
};
struct DceReference {
  std::optional<std::string> messageId;
};
struct DceMessage {
  std::string id;
  std::string type;
  std::string timestamp;  // as written; the time is taken from the id
  std::optional<std::string> timestampEdited;
  bool isPinned = false;
  std::string content;
  DceUser author;
  std::vector<DceAttachment> attachments;
  std::vector<api::ordered_json> embeds;  // only counted
  std::vector<DceSticker> stickers;
  std::vector<DceReaction> reactions;
  std::vector<DceUser> mentions;
  std::optional<DceReference> reference;
  std::vector<DceEmoji> inlineEmojis;
};
struct DceFile {
  DceGuild guild;
  DceChannel channel;
  std::vector<DceMessage> messages;
};

const api::WireRecord<DceGuild>& wire_record(std::type_identity<DceGuild>);
const api::WireRecord<DceChannel>& wire_record(std::type_identity<DceChannel>);
const api::WireRecord<DceRole>& wire_record(std::type_identity<DceRole>);
const api::WireRecord<DceUser>& wire_record(std::type_identity<DceUser>);
const api::WireRecord<DceAttachment>& wire_record(std::type_identity<DceAttachment>);
const api::WireRecord<DceEmoji>& wire_record(std::type_identity<DceEmoji>);
const api::WireRecord<DceSticker>& wire_record(std::type_identity<DceSticker>);
const api::WireRecord<DceReaction>& wire_record(std::type_identity<DceReaction>);
const api::WireRecord<DceReference>& wire_record(std::type_identity<DceReference>);
const api::WireRecord<DceMessage>& wire_record(std::type_identity<DceMessage>);
const api::WireRecord<DceFile>& wire_record(std::type_identity<DceFile>);

// A channel file's whole content: exactly one JSON value with only white space around it. The
// error is the JSON reader's text with its line and column.
std::expected<DceFile, std::string> read_dce_file(std::string_view bytes);

// ---- the server snapshot ----

// A permission bit set in Discord's layout: from a decimal string (an optional "+", digits
// only; any other string, or one past 64 bits, is 0 and no error), a whole number from 0 to
// 2^64-1, or null (0). Anything else is "data did not match any variant of untagged enum Bits".
struct Bits {
  std::uint64_t value = 0;
  friend bool operator==(const Bits&, const Bits&) = default;
};

struct ApiOverwrite {
  std::string id;  // a role's id, or a member's when `type` is 1
  std::int64_t type = 0;
  Bits allow;
  Bits deny;
};
struct ApiChannel {
  std::string id;
  std::int64_t type = 0;  // Discord's channel type code; 4 is a category
  std::string name;
  std::optional<std::string> topic;
  std::int64_t position = 0;
  std::optional<std::string> parent_id;
  std::vector<ApiOverwrite> permission_overwrites;
};
struct ApiRole {
  std::string id;
  std::string name;
  Bits permissions;
  std::int64_t position = 0;
  bool managed = false;  // an integration's (a bot's) role
};
struct ApiEmoji {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool animated = false;
};
struct ApiGuild {
  std::string id;
  std::string name;
  std::optional<std::string> owner_id;
  std::vector<ApiRole> roles;
  std::vector<ApiEmoji> emojis;
};
struct ApiUser {
  std::string id;
  std::string username;
  std::optional<std::string> global_name;
  bool bot = false;
};
struct ApiMember {
  ApiUser user;
  std::optional<std::string> nick;
  std::vector<std::string> roles;
};
// One Discord server as its API shows it (the Slack reader's workspace snapshot is another
// record, SlackSnapshot).
struct Snapshot {
  ApiGuild guild;
  std::vector<ApiChannel> channels;
  std::vector<ApiMember> members;
};

const api::WireRecord<ApiOverwrite>& wire_record(std::type_identity<ApiOverwrite>);
const api::WireRecord<ApiChannel>& wire_record(std::type_identity<ApiChannel>);
const api::WireRecord<ApiRole>& wire_record(std::type_identity<ApiRole>);
const api::WireRecord<ApiEmoji>& wire_record(std::type_identity<ApiEmoji>);
const api::WireRecord<ApiGuild>& wire_record(std::type_identity<ApiGuild>);
const api::WireRecord<ApiUser>& wire_record(std::type_identity<ApiUser>);
const api::WireRecord<ApiMember>& wire_record(std::type_identity<ApiMember>);
const api::WireRecord<Snapshot>& wire_record(std::type_identity<Snapshot>);

// "discord-guild.json" whole: exactly one JSON value with only white space around it; the
// error carries the line and column of the fault.
std::expected<Snapshot, std::string> read_guild_snapshot(std::string_view bytes);
// The bridge's already parsed values: the same rules, errors without a position. The channels
// value must be an array.
std::expected<ApiGuild, std::string> read_api_guild(const api::ordered_json& value);
std::expected<std::vector<ApiChannel>, std::string> read_api_channels(const api::ordered_json& value);

}  // namespace venlox::import
