#include "venlox/import/export_conversions.hpp"

#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

bool is_blank(std::string_view text) { return venlox::text::trim_unicode_white_space(text).empty(); }

}  // namespace

std::optional<ExportAttachment> slack_file_attachment(const SlackFile& file) {
  if (file.id.empty()) return std::nullopt;
  ExportAttachment out;
  out.id = file.id;
  out.file_name = !is_blank(file.name) ? file.name : !is_blank(file.title) ? file.title : file.id;
  std::string url;
  if (file.mode != "hidden_by_limit" && file.mode != "tombstone") {
    url = !file.url_private_download.empty() ? file.url_private_download : file.url_private;
  }
  out.source = RemoteMedia{std::move(url)};
  out.size_bytes = file.size;
  return out;
}

std::optional<ExportUserGroup> slack_user_group(const SlackUserGroup& group) {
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
