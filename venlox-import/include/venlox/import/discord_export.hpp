#pragma once
// Discord servers read into a ParsedExport: a folder of DiscordChatExporter channel files
// (one server per call, the one with the most channel files), the server snapshot
// "discord-guild.json" beside them folded in afterwards, and the Discord bridge's live
// snapshot alone. Blocking and local: the loader runs the folder reader on its blocking
// worker; the bridge's reader touches no file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/import/discord_records.hpp"
#include "venlox/import/io_error.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

// The JSON layer keeps 32-bit offsets: a channel file or snapshot of more bytes than this is
// refused from its size, before a byte of it is read.
inline constexpr std::uint64_t kDiscordJsonReadLimit = 4294967294;

// Why a direct conversation's channel file is left out: the warning is "<file>: " this ", skipped",
// and a folder holding nothing else fails to load with "<file>: " this.
inline constexpr std::string_view kDceDirectMessageSkipped = "a direct-message export; only server channels are imported";

// The server snapshot's name beside the channel files (exactly this spelling).
inline constexpr std::string_view kGuildSnapshotFile = "discord-guild.json";

// A channel file's "type" text, compared byte for byte: "GuildTextChat" text, "GuildVoiceChat"
// voice, "GuildNews"/"GuildAnnouncement" announcement, "GuildForum" forum, "GuildStageVoice"
// stage, the three thread types thread, "DirectTextChat"/"DirectGroupTextChat" direct; any
// other text (the empty one included) unsupported, carrying the text.
ChannelKind dce_channel_kind(std::string_view type);

// The folder's channel files read into one server's export. Fails only when the folder cannot
// be listed (a ZIP file or a single file gives that error too); every problem of a file, a
// message or the snapshot is a warning of the result, and an export of which nothing was
// usable has an empty `source_id`.
std::expected<ParsedExport, IoError> import_dce_export(const std::filesystem::path& folder);

// Folds a server snapshot into `out`: identity when it has none, owner, the snapshot's
// categories in place of the export's, channels' positions, overwrites and categories (a new
// channel for each the export lacks), roles with their permissions, custom emoji and members.
// With a folder, the server icon ("icon.<png|jpg|jpeg|gif|webp>") and emoji pictures
// ("emoji/<id>.<png|gif|webp>") are looked for there; without one no file is looked at.
void merge_guild_snapshot(const std::optional<std::filesystem::path>& folder, Snapshot snapshot, ParsedExport& out);

// folder/<stem>.<extension> for the first extension, in the order given, that names an
// existing regular file. A stem holding "/" or a NUL byte finds nothing.
std::optional<std::filesystem::path> find_named_file(const std::filesystem::path& folder, std::string_view stem,
                                                     std::initializer_list<std::string_view> extensions);

// The Discord bridge's guild and channel values (as its relay service answered them) turned
// into an export of its own, built by the snapshot merge alone. Errors, checked in this order:
// "guild: <reader's text>", "channels: <reader's text>", "no guild id".
std::expected<ParsedExport, std::string> read_discord_api_snapshot(const api::ordered_json& guild,
                                                                   const api::ordered_json& channels);

}  // namespace venlox::import
