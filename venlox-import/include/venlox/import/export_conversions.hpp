#pragma once
// Records read from an export turned into the import model: the pieces the readers share.
// Nothing here fails; what cannot be used gives none, and the callers leave it out.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/import/discord_records.hpp"
#include "venlox/import/parsed_export.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {

// A DiscordChatExporter media reference ("url", "iconUrl", "avatarUrl", "imageUrl"), trimmed:
// a text starting "http://" or "https://" (small letters) is remote; any other is
// percent-decoded (invalid UTF-8 then shown as U+FFFD) and names a file under `folder`. None
// for a blank text, and for one that would leave the folder: absolute after decoding, on a
// drive ("C:..."), or holding a ".." component. "\\" separates folders like "/" (an export
// made on Windows writes it).
std::optional<MediaSource> resolve_dce_media(const std::filesystem::path& folder, std::string_view reference);

// A DiscordChatExporter attachment whose "url" resolves; none otherwise.
std::optional<ExportAttachment> dce_attachment(const std::filesystem::path& folder, const DceAttachment& attachment);

// A Slack file as a remote attachment: none without an id; the name is "name", else
// "title", else the id (the first that is not blank, untrimmed); no address for a file Slack
// hid or deleted ("hidden_by_limit", "tombstone"), else the download address, else the
// private one.
std::optional<ExportAttachment> slack_file_attachment(const SlackFile& file);

// A Slack user group: none when deleted (a "date_delete" other than 0) or without an id; the
// description trimmed, none when blank.
std::optional<ExportUserGroup> slack_user_group(const SlackUserGroup& group);

// The names directly in the prefix's folder that end in ".json", in list order: the rest
// after the prefix holds no "/" ("general/2020-01-01.json" for "general/", not
// "general/sub/x.json" nor "general/").
std::vector<std::string> list_channel_day_files(const std::vector<std::string>& names, std::string_view prefix);

}  // namespace venlox::import
