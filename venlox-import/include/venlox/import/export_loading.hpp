#pragma once
// Turning a picked export (a folder or a file, and the source the user chose) into a
// ParsedExport: which reader reads it, the files it needs, and the one error text the import
// commands show. Blocking: the engine runs `load_export` on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/import/io_error.hpp"
#include "venlox/import/import_sources.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

// A source's wire key exactly; anything else is the JSON layer's unknown-variant text naming
// every source.
std::expected<ImportSource, std::string> import_source_from_text(std::string_view text);
std::string_view import_source_text(ImportSource source);

// Telegram reads "result.json" through a buffer of this size, never whole.
inline constexpr std::size_t kTelegramReadBuffer = 1 << 20;
// ... and at most this many bytes of it, like a Matrix room export.
inline constexpr std::uint64_t kTelegramExportReadLimit = 1073741824;

// The reader's result for the pick: its error, or an export (an empty `source_id` when it
// recognised nothing).
std::expected<ParsedExport, IoError> load_export(const std::filesystem::path& picked, ImportSource source);

// What the import commands show: "could not read <path>: <error>", the source's own "no ...
// export found" text for an export in which nothing was recognised, or the export.
std::expected<ParsedExport, std::string> export_load_outcome(std::string_view picked, ImportSource source,
                                                             std::expected<ParsedExport, IoError> loaded);
std::string_view no_export_found_text(ImportSource source);

// The DiscordChatExporter files of a folder, in listing order: names whose extension is
// "json" in any case, except "discord-guild.json" (exact), the server snapshot.
std::expected<std::vector<std::filesystem::path>, IoError> list_export_json_files(const std::filesystem::path& folder);

// A Matrix folder's candidates, in listing order: regular files ending in .json or .zip (any
// case), and sub-folders that hold a room's "export.json".
std::expected<std::vector<std::filesystem::path>, IoError> list_matrix_export_candidates(const std::filesystem::path& folder);

// What the Matrix reader is given for a pick: the pick itself when it is a file or a folder
// holding "export.json"; otherwise the folder's candidates sorted by path, with the folder's
// name.
struct MatrixExportPaths {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> folder_name;
  friend bool operator==(const MatrixExportPaths&, const MatrixExportPaths&) = default;
};
std::expected<MatrixExportPaths, IoError> matrix_export_paths(const std::filesystem::path& picked);

// The Slack reader's custom emoji, by name, and the walk over them that skips aliases: each
// call advances `at` past the next entry without an alias and answers its copy.
struct SlackEmojiEntry {
  std::string name;
  std::optional<std::string> alias_of;
  std::optional<MediaSource> image;
  std::uint8_t flag = 0;  // the Slack reader's own one-byte flag, copied as it is
};
using SlackEmojiMap = std::map<std::string, SlackEmojiEntry>;
struct SlackEmojiRecord {
  std::string name;
  std::optional<MediaSource> image;
  std::uint8_t flag = 0;
  friend bool operator==(const SlackEmojiRecord&, const SlackEmojiRecord&) = default;
};
std::optional<SlackEmojiRecord> next_slack_emoji_record(SlackEmojiMap::const_iterator& at, SlackEmojiMap::const_iterator end);

}  // namespace venlox::import
