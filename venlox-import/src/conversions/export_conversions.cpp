/*
 * Turns single DiscordChatExporter and Slack records into the importer's common attachment and
 * user group types, and picks a Slack channel's day files out of a list of names. Discord
 * references pass through one resolver that sorts web addresses from paths below the export
 * folder, while Slack files always become remote media. Nothing here touches the disk or keeps
 * state, so a local result may name a file that does not exist.
 */
#include "venlox/import/export_conversions.hpp"

#include <algorithm>

#include "venlox/text/form_encoding.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

bool is_blank(std::string_view text) { return venlox::text::trim_unicode_white_space(text).empty(); }

// "C:" and the like at the start: a path of a Windows drive, outside any export.
bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Compares whole components, so "a/../b" is caught at its second one while "a..b/c" passes.
bool has_parent_component(std::string_view path) {
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    if (path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at) == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

}  // namespace

std::optional<MediaSource> resolve_dce_media(const std::filesystem::path& folder, std::string_view reference) {
  const std::string_view trimmed = venlox::text::trim_unicode_white_space(reference);
  if (trimmed.empty()) return std::nullopt;
  // Tested before decoding, so a web address keeps its percent escapes as written.
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return RemoteMedia{std::string(trimmed)};
  // Decoding has to come before the path checks below: "%2e%2e/x" only shows its ".." once it
  // reads "../x".
  std::string decoded = venlox::text::utf8_lossy(venlox::text::percent_decode(trimmed));
  // An export made on Windows separates its folders with "\".
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  // A channel file must not name any file of the user as its attachment: only paths below the
  // export folder are taken.
  if (decoded.starts_with('/') || has_drive_prefix(decoded) || has_parent_component(decoded)) return std::nullopt;
  return LocalMedia{folder / std::filesystem::path(decoded)};
}

std::optional<ExportAttachment> dce_attachment(const std::filesystem::path& folder, const DceAttachment& attachment) {
  auto media = resolve_dce_media(folder, attachment.url);
  if (!media) return std::nullopt;
  return ExportAttachment{attachment.id, attachment.fileName, std::move(*media), attachment.fileSizeBytes};
}

std::optional<ExportAttachment> slack_file_attachment(const SlackFile& file) {
  if (file.id.empty()) return std::nullopt;
  ExportAttachment out;
  out.id = file.id;
  out.file_name = !is_blank(file.name) ? file.name : !is_blank(file.title) ? file.title : file.id;
  std::string url;
  // For these two modes the address stays empty, yet the attachment is still returned with its id,
  // name and size.
  if (file.mode != "hidden_by_limit" && file.mode != "tombstone") {
    url = !file.url_private_download.empty() ? file.url_private_download : file.url_private;
  }
  out.source = RemoteMedia{std::move(url)};
  out.size_bytes = file.size;
  return out;
}

std::optional<ExportUserGroup> slack_user_group(const SlackUserGroup& group) {
  // A nonzero deletion time marks a group as deleted, and it is dropped like one without an id.
  if (group.date_delete != 0 || group.id.empty()) return std::nullopt;
  ExportUserGroup out;
  out.source_id = group.id;
  out.handle = group.handle;
  out.name = group.name;
  out.members = group.users;
  const std::string_view description = venlox::text::trim_unicode_white_space(group.description);
  if (!description.empty()) out.description = std::string(description);
  return out;
}

// The prefix must end in "/": "general/" takes "general/a.json" but not "general/x/a.json",
// whereas "general" would leave "/a.json", which the slash test rejects. The order of the input is
// kept.
std::vector<std::string> list_channel_day_files(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.find('/') == std::string_view::npos && rest.ends_with(".json")) out.push_back(name);
  }
  return out;
}

}  // namespace venlox::import
