// The whole Slack export read into a ParsedExport: people, text channels with their messages,
// direct conversations, and from the workspace snapshot its identity, custom emoji and user
// groups. Nothing fails: a file that cannot be read or parsed is a warning and is left out.
#include <algorithm>

#include <fmt/format.h>

#include "venlox/import/export_conversions.hpp"
#include "venlox/import/slack_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

bool has_non_space(std::string_view text) { return !venlox::text::trim_unicode_white_space(text).empty(); }

// Changes ASCII capitals only; the bytes of other characters pass through, which is enough for
// comparing file extensions.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One of the export's list files: absent gives nothing quietly, any other problem a warning.
template <class Record, class Read>
std::vector<Record> read_list_file(const SlackExportSource& source, std::string_view file, Read read,
                                   std::vector<std::string>& warnings) {
  SlackEntryRead got = read_entry(source, file, kSlackJsonReadLimit);
  // The order of the checks matters: once absence and read errors have returned, the text can be
  // taken from the variant.
  if (std::holds_alternative<SlackEntryAbsent>(got)) return {};
  if (const auto* error = std::get_if<IoError>(&got)) {
    warnings.push_back(fmt::format("{}: could not read ({})", file, error->text));
    return {};
  }
  auto records = read(std::get<std::string>(got));
  if (!records) {
    warnings.push_back(fmt::format("{}: not a Slack export file ({})", file, records.error()));
    return {};
  }
  return std::move(*records);
}

// The team id most users carry (the last in byte order among equals), or none.
std::optional<std::string> most_common_team(const std::vector<SlackUser>& users) {
  std::map<std::string, std::size_t> counts;
  for (const auto& user : users) {
    if (!user.team_id.empty()) ++counts[user.team_id];
  }
  std::optional<std::string> best;
  std::size_t best_count = 0;
  for (const auto& [team, count] : counts) {
    // The map runs in ascending order, and >= lets a later team replace an equal one: with two
    // users each in T1 and T2, the result is T2. Counts start at 1, so the first team is always
    // accepted.
    if (count >= best_count) {
      best = team;
      best_count = count;
    }
  }
  return best;
}

// Deleted users are converted too, so their names can still be resolved; plan_people leaves them
// out of the plan through is_deleted.
ExportPerson person_of(const SlackUser& user) {
  ExportPerson out;
  out.id = user.id;
  out.name = user.name.empty() ? user.id : user.name;
  // The first candidate that is not blank wins, from the profile's display name to the account's
  // real name. If all are blank, display_name stays unset and plan_people uses the username.
  for (const std::string* candidate : {&user.profile.display_name, &user.profile.real_name, &user.real_name}) {
    if (has_non_space(*candidate)) {
      out.display_name = std::string(venlox::text::trim_unicode_white_space(*candidate));
      break;
    }
  }
  const std::string email(venlox::text::trim_unicode_white_space(user.profile.email));
  // Text without an "@" is not taken as an address, so such a person counts as having no email.
  if (email.find('@') != std::string::npos) out.email = email;
  // Slackbot is recognised by its fixed id, whatever its flags say.
  out.is_bot = user.is_bot || user.is_app_user || user.id == "USLACKBOT";
  out.is_active = !user.deleted;
  out.is_deleted = user.deleted;
  out.is_admin = user.is_admin || user.is_owner || user.is_primary_owner;
  return out;
}

bool is_local_gif(const MediaSource& image) {
  const auto* local = std::get_if<LocalMedia>(&image);
  return local != nullptr && ascii_lowered(local->path.extension().native()) == ".gif";
}

// The snapshot's custom emoji: a picture of the export when it has one, else the address;
// aliases take their target's picture one level deep.
std::map<std::string, ExportEmoji> snapshot_emoji(const SlackExportSource& source, const std::vector<std::string>& listing,
                                                  const SlackSnapshot& snapshot, std::vector<std::string>& warnings) {
  std::map<std::string, ExportEmoji> out;
  for (const auto& [name, value] : snapshot.emoji) {
    ExportEmoji emoji;
    emoji.id = name;
    emoji.name = name;
    if (value.starts_with("alias:")) {
      // Cuts the six characters of the prefix: "alias:party" refers to the emoji "party".
      emoji.alias_of = value.substr(6);
    } else {
      if (const auto entry = find_image_entry(listing, fmt::format("emoji/{}", name))) {
        emoji.image = entry_media_source(source, *entry, warnings);
      } else if (!value.empty()) {
        emoji.image = RemoteMedia{value};
      }
      // A local picture is judged by its own extension. In the other cases, including a picture
      // that is not a plain local file, the address in the snapshot decides.
      emoji.animated = emoji.image && std::holds_alternative<LocalMedia>(*emoji.image) ? is_local_gif(*emoji.image)
                                                                                       : ascii_lowered(value).ends_with(".gif");
    }
    out.emplace(name, std::move(emoji));
  }
  // A second pass, since an alias can sort ahead of its target. It writes only to aliases and
  // reads only from emoji that are not aliases, so the order within the pass does not matter.
  for (auto& [name, emoji] : out) {
    if (!emoji.alias_of) continue;
    const auto target = out.find(*emoji.alias_of);
    // An alias of an alias, or of a name outside the snapshot's list, keeps no picture.
    if (target == out.end() || target->second.alias_of) continue;
    emoji.image = target->second.image;
    emoji.animated = target->second.animated;
  }
  return out;
}

// Joins purpose and topic, purpose first, on separate lines; identical texts appear once. The line
// feed survives later, since channel_description keeps it.
std::optional<std::string> channel_topic(const SlackChannel& channel) {
  const std::string_view purpose = venlox::text::trim_unicode_white_space(channel.purpose.value);
  const std::string_view topic = venlox::text::trim_unicode_white_space(channel.topic.value);
  if (!purpose.empty() && !topic.empty()) {
    return purpose == topic ? std::string(purpose) : fmt::format("{}\n{}", purpose, topic);
  }
  if (!purpose.empty()) return std::string(purpose);
  if (!topic.empty()) return std::string(topic);
  return std::nullopt;
}

// Adds the conversations by name only, without reading their messages, because the planner skips
// direct channels. out.people must be filled first: members are shown by username, as in "Group
// DM: ana, ben", and an unknown member by id.
void append_directs(const SlackExportSource& source, std::string_view file, std::string_view label, ParsedExport& out) {
  for (auto& direct : read_list_file<SlackDirect>(source, file, read_slack_directs, out.warnings)) {
    ExportChannel channel;
    channel.id = direct.id;
    if (direct.members.empty()) {
      channel.name = direct.name;
    } else {
      std::string names;
      for (const auto& member : direct.members) {
        if (!names.empty()) names += ", ";
        const auto person = out.people.find(member);
        names += person != out.people.end() ? person->second.name : member;
      }
      channel.name = fmt::format("{}: {}", label, names);
    }
    channel.kind = ChannelKind::of(ChannelKind::direct);
    channel.is_private = true;
    out.channels.push_back(std::move(channel));
  }
}

}  // namespace

ParsedExport read_slack_archive(const SlackExportSource& source, SlackSnapshotOutcome snapshot_outcome,
                                const std::string& default_name) {
  ParsedExport out;
  out.format = ExportFormat::slack;
  // A failed snapshot becomes a warning, and the import goes on as if there were none: the pointer
  // below is null and has_snapshot ends up false.
  if (auto* failed = std::get_if<SlackSnapshotFailed>(&snapshot_outcome)) out.warnings.push_back(std::move(failed->text));
  const SlackSnapshot* snapshot = std::get_if<SlackSnapshot>(&snapshot_outcome);
  const std::vector<std::string> listing = list_export_entries(source);

  const auto users = read_list_file<SlackUser>(source, "users.json", read_slack_users, out.warnings);
  std::vector<std::pair<SlackChannel, bool>> channels;
  for (auto& channel : read_list_file<SlackChannel>(source, "channels.json", read_slack_channels, out.warnings)) {
    // Read before channel is moved into the pair, where the flag is stored separately.
    const bool is_private = channel.is_private;
    channels.emplace_back(std::move(channel), is_private);
  }
  for (auto& channel : read_list_file<SlackChannel>(source, "groups.json", read_slack_channels, out.warnings)) {
    // Channels from this list are private whatever their own flag says.
    channels.emplace_back(std::move(channel), true);
  }
  std::erase_if(channels, [](const auto& c) { return c.first.id.empty() || c.first.name.empty(); });

  // Tries the snapshot's team id, then the id most users carry, then the fixed word "slack", so
  // source_id is not left empty.
  if (snapshot && !snapshot->team.id.empty()) out.source_id = snapshot->team.id;
  else out.source_id = most_common_team(users).value_or("slack");
  out.name = snapshot && has_non_space(snapshot->team.name) ? snapshot->team.name : default_name;

  if (snapshot) {
    if (const auto icon = find_image_entry(listing, "icon")) out.icon = entry_media_source(source, *icon, out.warnings);
    out.emoji = snapshot_emoji(source, listing, *snapshot, out.warnings);
  }

  for (const auto& user : users) {
    if (user.id.empty()) continue;
    // With a repeated id the later user replaces the earlier one.
    out.people.insert_or_assign(user.id, person_of(user));
    if (user.is_primary_owner && !user.deleted) out.owner_id = user.id;
  }

  // The general channel goes first, the rest by name in byte order. The positions assigned below
  // record this order, which channel_plan_order later relies on.
  std::stable_sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) {
    if (a.first.is_general != b.first.is_general) return a.first.is_general;
    return a.first.name < b.first.name;
  });
  SlackNameMaps names;
  // Both name maps are completed before the first channel's messages are read, so the reader gets
  // the names of all channels and not just those already processed.
  for (const auto& [id, person] : out.people) names.user_names.emplace(id, person.name);
  for (const auto& [channel, is_private] : channels) names.channel_names.insert_or_assign(channel.id, channel.name);
  std::int64_t position = 0;
  for (const auto& [channel, is_private] : channels) {
    ExportChannel text;
    text.position = position++;
    text.id = channel.id;
    text.name = channel.name;
    text.member_ids = channel.members;
    text.messages = read_slack_channel_messages(source, listing, channel, out.people, out.emoji, names, out.warnings);
    text.topic = channel_topic(channel);
    text.kind = ChannelKind::of(ChannelKind::text);
    text.is_private = is_private;
    // Archived channels are read in full here; whether they are imported is decided in
    // plan_channels by include_archived.
    text.is_archived = channel.is_archived;
    out.channels.push_back(std::move(text));
  }

  append_directs(source, "dms.json", "Direct message", out);
  append_directs(source, "mpims.json", "Group DM", out);

  if (snapshot) {
    for (const auto& group : snapshot->usergroups) {
      // A group that does not convert is left out without a warning.
      if (auto converted = slack_user_group(group)) out.user_groups.push_back(std::move(*converted));
    }
  }
  out.has_snapshot = snapshot != nullptr;
  return out;
}

}  // namespace venlox::import
