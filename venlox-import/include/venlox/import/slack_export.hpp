#pragma once
// Slack workspace exports, an unpacked folder or Slack's ZIP: the records of its JSON files,
// the opened export and the five ways into its files, the entry that reads a picked path into
// a ParsedExport, the reader of the whole export and of one channel's day files. Blocking:
// the loader runs it on its blocking worker.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/import/io_error.hpp"
#include "venlox/import/parsed_export.hpp"
#include "venlox/import/slack_mrkdwn.hpp"
#include "venlox/import/zip_archive.hpp"

namespace venlox::import {

// ---- the records of the export's files ----
// Read strictly by type and leniently by key (wire_record.hpp's foreign records): a missing
// or unknown key never fails; in the export's own files (channels, users, messages and their
// files) a null where the record has a text, a list or a record reads as absent (exporters
// such as slackdump write `"members": null`); a wrong type (a null where a flag or a number
// goes, or any null in the workspace snapshot, included) or a repeated key fails the whole file.

struct SlackTextField {
  std::string value;
};
struct SlackChannel {
  std::string id;
  std::string name;
  bool is_archived = false;
  bool is_general = false;
  bool is_private = false;
  std::vector<std::string> members;
  SlackTextField topic;
  SlackTextField purpose;
};
struct SlackDirect {
  std::string id;
  std::string name;
  std::vector<std::string> members;
};
struct SlackProfile {
  std::string display_name;
  std::string real_name;
  std::string email;
};
struct SlackUser {
  std::string id;
  std::string team_id;
  std::string name;
  bool deleted = false;
  std::string real_name;
  bool is_bot = false;
  bool is_app_user = false;
  bool is_admin = false;
  bool is_owner = false;
  bool is_primary_owner = false;
  SlackProfile profile;
};
struct SlackBotProfile {
  std::string name;
};
// The author's profile a message carries ("user_profile"), for a user missing from users.json.
struct SlackUserProfile {
  std::string name;
  std::string real_name;
  std::string display_name;
};
struct SlackEdited {
  std::string ts;
};
struct SlackReaction {
  std::string name;
  std::uint64_t count = 0;
};
struct SlackFile {
  std::string id;
  std::string name;
  std::string title;
  std::uint64_t size = 0;
  std::string url_private;
  std::string url_private_download;
  std::string mode;
};
struct SlackMessage {
  std::string ts;
  std::optional<std::string> user;
  std::optional<std::string> bot_id;
  std::optional<std::string> subtype;
  std::string text;
  std::optional<std::string> thread_ts;
  std::optional<SlackEdited> edited;
  std::vector<std::string> pinned_to;
  std::vector<SlackReaction> reactions;
  std::vector<SlackFile> files;
  std::optional<std::string> username;
  std::optional<SlackBotProfile> bot_profile;
  std::optional<SlackUserProfile> user_profile;
  std::optional<SlackFile> file;  // an older export's single file share
};
struct SlackTeam {
  std::string id;
  std::string name;
};
struct SlackUserGroup {
  std::string id;
  std::string handle;
  std::string name;
  std::string description;
  std::vector<std::string> users;
  std::int64_t date_delete = 0;
};
// "slack-workspace.json": the workspace, its custom emoji (name -> image address or
// "alias:<name>", by name; a repeated name keeps its later value) and its user groups.
struct SlackSnapshot {
  SlackTeam team;
  std::map<std::string, std::string> emoji;
  std::vector<SlackUserGroup> usergroups;
};

const api::WireRecord<SlackTextField>& wire_record(std::type_identity<SlackTextField>);
const api::WireRecord<SlackChannel>& wire_record(std::type_identity<SlackChannel>);
const api::WireRecord<SlackDirect>& wire_record(std::type_identity<SlackDirect>);
const api::WireRecord<SlackProfile>& wire_record(std::type_identity<SlackProfile>);
const api::WireRecord<SlackUser>& wire_record(std::type_identity<SlackUser>);
const api::WireRecord<SlackBotProfile>& wire_record(std::type_identity<SlackBotProfile>);
const api::WireRecord<SlackUserProfile>& wire_record(std::type_identity<SlackUserProfile>);
const api::WireRecord<SlackEdited>& wire_record(std::type_identity<SlackEdited>);
const api::WireRecord<SlackReaction>& wire_record(std::type_identity<SlackReaction>);
const api::WireRecord<SlackFile>& wire_record(std::type_identity<SlackFile>);
const api::WireRecord<SlackMessage>& wire_record(std::type_identity<SlackMessage>);
const api::WireRecord<SlackTeam>& wire_record(std::type_identity<SlackTeam>);
const api::WireRecord<SlackUserGroup>& wire_record(std::type_identity<SlackUserGroup>);
const api::WireRecord<SlackSnapshot>& wire_record(std::type_identity<SlackSnapshot>);

// One file's value: exactly one JSON value with only white space around it, read as the
// record; the error is the JSON reader's text with its line and column.
std::expected<std::vector<SlackChannel>, std::string> read_slack_channels(std::string_view bytes);
std::expected<std::vector<SlackDirect>, std::string> read_slack_directs(std::string_view bytes);
std::expected<std::vector<SlackUser>, std::string> read_slack_users(std::string_view bytes);
std::expected<std::vector<SlackMessage>, std::string> read_slack_day_file(std::string_view bytes);
std::expected<SlackSnapshot, std::string> read_slack_snapshot(std::string_view bytes);

// ---- the opened export and its files ----

// Every JSON file is read whole, at most this many bytes; media out of an archive at most
// the second.
inline constexpr std::uint64_t kSlackJsonReadLimit = 67108864;
inline constexpr std::uint64_t kSlackMediaReadLimit = 8388608;

struct SlackFolderSource {
  std::filesystem::path root;  // as the caller passed it, not made canonical
};
struct SlackArchiveSource {
  ZipArchive archive;
  std::map<std::string, std::uint64_t> entries;  // safe relative name below the root -> entry number
  std::filesystem::path extract_dir;             // where extracted pictures go (made on first use)
};
using SlackExportSource = std::variant<SlackFolderSource, SlackArchiveSource>;

// What `read_entry` found: nothing under that name, a failure, or the bytes.
struct SlackEntryAbsent {};
using SlackEntryRead = std::variant<SlackEntryAbsent, IoError, std::string>;

// The export's file names, byte-wise ascending: a folder's regular files at its root and one
// level down (links never listed), an archive's entry names.
std::vector<std::string> list_export_entries(const SlackExportSource& source);
// A folder: a regular file there, links followed; an archive: an entry of that name.
bool entry_exists(const SlackExportSource& source, std::string_view name);
// The whole content, at most `limit` bytes; more is the failure "<name> is larger than
// <limit> bytes".
SlackEntryRead read_entry(const SlackExportSource& source, std::string_view name, std::uint64_t limit);
// The listing entry "<stem>.<ext>" for the first of png, gif, jpg, jpeg, webp that has one
// (ASCII letters compared without case); the extension order decides before the listing's.
std::optional<std::string> find_image_entry(const std::vector<std::string>& listing, std::string_view stem);
// A local path to the file's bytes: a folder's file in place; an archive's entry extracted
// into the private extraction folder under the name of `slack_extracted_file_name`. A failure
// appends "<name>: could not read (<error>)" and gives none.
std::optional<MediaSource> entry_media_source(const SlackExportSource& source, std::string_view name,
                                              std::vector<std::string>& warnings);
// The extracted file's name: the zero-key SipHash-1-3 of the name and one 0xFF byte in 16
// hex digits, ".", the name's extension in small letters ("bin" without a usable one).
std::string slack_extracted_file_name(std::string_view name);

// ---- the entry and the readers ----

// What became of "slack-workspace.json".
struct SlackSnapshotAbsent {};
struct SlackSnapshotFailed {
  std::string text;
};
using SlackSnapshotOutcome = std::variant<SlackSnapshotAbsent, SlackSnapshotFailed, SlackSnapshot>;

// The picked folder or ZIP file read into an export. Errors: the file system's for a path
// that cannot be opened or examined, invalid data for a file that is no ZIP archive and for
// a location holding neither "channels.json" nor "groups.json".
std::expected<ParsedExport, IoError> import_slack_export(const std::filesystem::path& picked);

// The export's display name from the picked path ("Acme_Labs Slack export Jan 1 2024.zip"
// gives "Acme Labs").
std::string slack_export_name(const std::filesystem::path& picked);
// TMPDIR (or /tmp)/venlox-import/slack-<16 hex>: a hash of the ZIP file's canonical path,
// size and modification time, so an unchanged file in place always finds the same folder.
std::filesystem::path slack_extract_dir(const std::filesystem::path& zip_path);
// The opened ZIP: its entries below the export's root (the shortest folder holding a
// "channels.json"), unsafe names, folders and entries that cannot be examined left out.
std::expected<SlackArchiveSource, IoError> open_slack_archive(const std::filesystem::path& zip_path);

// The whole export; never fails: every problem is a warning of the result.
ParsedExport read_slack_archive(const SlackExportSource& source, SlackSnapshotOutcome snapshot,
                                const std::string& default_name);

// One channel's day files ("<name>/<day>.json"), converted and ordered by time. Adds the
// authors `people` does not hold (bots, and users named by their message's "user_profile") and
// raises custom emoji use counts.
std::vector<ExportMessage> read_slack_channel_messages(const SlackExportSource& source,
                                                       const std::vector<std::string>& listing,
                                                       const SlackChannel& channel,
                                                       std::map<std::string, ExportPerson>& people,
                                                       std::map<std::string, ExportEmoji>& emoji,
                                                       const SlackNameMaps& names, std::vector<std::string>& warnings);

// A message time "<seconds>.<fraction>" in milliseconds; none for an unusable one (no
// seconds, a non-digit, or a value past the signed 64-bit range of milliseconds).
std::optional<std::int64_t> slack_ts_millis(std::string_view ts);

}  // namespace venlox::import
