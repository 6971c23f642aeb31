#pragma once
// Records read from an export turned into the import model: the pieces the readers share.
// Nothing here fails; what cannot be used gives none, and the callers leave it out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/import/parsed_export.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {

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
