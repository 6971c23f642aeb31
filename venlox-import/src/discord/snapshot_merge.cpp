// A server snapshot folded into an export: the structure a channel export lacks (permissions,
// overwrites, members, categories of empty channels) comes from the snapshot, while what the
// channel files said of their own channels (names, kinds, messages) stays.
#include <algorithm>
#include <map>

#include "venlox/import/discord_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

namespace fs = std::filesystem;

// merge_guild_snapshot erases warnings equal to this text, so it must match the warning word for
// word wherever that is raised.
constexpr std::string_view kNoChannelFiles = "no DiscordChatExporter JSON files found";
// Discord's channel type for a category, which groups channels and holds no messages.
constexpr std::int64_t kCategoryType = 4;

// Used for channels known from the snapshot alone. An unlisted type is kept as its number in text:
// type 14 becomes unsupported_type("14").
ChannelKind snapshot_channel_kind(std::int64_t type) {
  switch (type) {
    case 0: return ChannelKind::of(ChannelKind::text);
    case 2: return ChannelKind::of(ChannelKind::voice);
    case 5: return ChannelKind::of(ChannelKind::announcement);
    case 13: return ChannelKind::of(ChannelKind::stage);
    case 15:
    case 16: return ChannelKind::of(ChannelKind::forum);
    case 10:
    case 11:
    case 12: return ChannelKind::of(ChannelKind::thread);
    default: return ChannelKind::unsupported_type(std::to_string(type));
  }
}

// False for no media, for remote or archived media, and for a local path whose file is gone, so in
// each of these cases a picture may still be replaced.
bool is_existing_local_file(const std::optional<MediaSource>& media) {
  const auto* local = media ? std::get_if<LocalMedia>(&*media) : nullptr;
  return local != nullptr && is_existing_regular_file(local->path);
}

// Blank text becomes none, so a topic of spaces does not count as one. Text that passes is
// returned untrimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || venlox::text::trim_unicode_white_space(*text).empty()) return std::nullopt;
  return text;
}

void merge_identity(const std::optional<fs::path>& folder, const ApiGuild& guild, ParsedExport& out) {
  // No source id means no channel file named the server, so the snapshot does. Otherwise the id
  // and name already there stay.
  if (out.source_id.empty()) {
    out.source_id = guild.id;
    out.name = guild.name;
    out.icon.reset();
  } else if (is_existing_local_file(out.icon)) {
    // An icon that is really on disk wins over the snapshot folder's.
    return;
  }
  if (!folder) return;
  if (auto icon = find_named_file(*folder, "icon", {"png", "jpg", "jpeg", "gif", "webp"})) out.icon = LocalMedia{std::move(*icon)};
}

// Categories are gathered first, in a pass of their own, because a channel may stand before its
// parent in the list.
void merge_channels(std::vector<ApiChannel>& channels, ParsedExport& out) {
  std::map<std::string, ExportCategory> categories;
  for (const auto& channel : channels) {
    if (channel.type == kCategoryType) categories[channel.id] = ExportCategory{channel.position, channel.id, channel.name};
  }
  // The snapshot's categories replace the earlier list. The map orders them by id as text, so "10"
  // comes before "9"; display order is in each one's position.
  out.categories.clear();
  for (const auto& [id, category] : categories) out.categories.push_back(category);

  for (auto& channel : channels) {
    if (channel.type == kCategoryType) continue;
    std::optional<ExportCategory> category;
    if (channel.parent_id) {
      // A parent that is not a category, such as the channel a thread hangs from, is not found
      // here and leaves the category empty.
      if (const auto found = categories.find(*channel.parent_id); found != categories.end()) category = found->second;
    }
    std::vector<ExportOverwrite> overwrites;
    overwrites.reserve(channel.permission_overwrites.size());
    // Discord uses type 1 for a member and 0 for a role, so the first value says whether the
    // target is a member.
    for (auto& o : channel.permission_overwrites) overwrites.push_back({o.type == 1, std::move(o.id), o.allow.value, o.deny.value});
    std::optional<std::string> topic = non_blank(channel.topic);

    const auto existing = std::find_if(out.channels.begin(), out.channels.end(),
                                       [&](const ExportChannel& c) { return c.id == channel.id; });
    if (existing != out.channels.end()) {
      existing->position = channel.position;
      existing->overwrites = std::move(overwrites);
      // A thread's parent is a channel, so the lookup above finds no category for it; the one from
      // its channel file must not be overwritten with nothing.
      if (existing->kind.tag != ChannelKind::thread) existing->category = std::move(category);
      if (!existing->topic) existing->topic = std::move(topic);
      continue;
    }
    // A channel without an export file still gets an entry, with its structure but no messages.
    ExportChannel added;
    added.position = channel.position;
    added.category = std::move(category);
    added.id = std::move(channel.id);
    added.name = std::move(channel.name);
    added.overwrites = std::move(overwrites);
    added.topic = std::move(topic);
    added.kind = snapshot_channel_kind(channel.type);
    out.channels.push_back(std::move(added));
  }
}

void merge_roles(const ApiGuild& guild, ParsedExport& out) {
  out.roles.clear();
  for (const auto& role : guild.roles) {
    // Discord gives the everyone role the id of the server itself, which is what the last value
    // tests.
    out.roles.push_back(ExportRole{role.permissions.value, role.id, role.name, role.position, role.managed, role.id == guild.id});
  }
}

void merge_emoji(const std::optional<fs::path>& folder, const ApiGuild& guild, ParsedExport& out) {
  for (const auto& emoji : guild.emojis) {
    // Both are needed: the id is the map key and the picture's file name, the name is what people
    // type.
    if (!emoji.id || !emoji.name) continue;
    std::optional<fs::path> picture;
    if (folder) picture = find_named_file(*folder / "emoji", *emoji.id, {"png", "gif", "webp"});
    // try_emplace leaves an emoji already seen in messages as it is, so its name stays and just
    // its image may change below.
    auto [entry, inserted] = out.emoji.try_emplace(*emoji.id);
    if (inserted) {
      entry->second.id = *emoji.id;
      entry->second.name = *emoji.name;
      entry->second.animated = emoji.animated;
    }
    if (is_existing_local_file(entry->second.image)) continue;
    if (picture) entry->second.image = LocalMedia{std::move(*picture)};
  }
}

void merge_members(std::vector<ApiMember>& members, ParsedExport& out) {
  for (auto& member : members) {
    // The id is the key in people; members without one would all share a single entry.
    if (member.user.id.empty()) continue;
    auto [entry, inserted] = out.people.try_emplace(member.user.id);
    ExportPerson& person = entry->second;
    if (inserted) {
      person.id = member.user.id;
      person.name = member.user.username;
      person.is_bot = member.user.bot;
    }
    // Presence in the member list is what marks a person active, including one first met as a
    // message's author.
    person.is_active = true;
    person.role_ids = std::move(member.roles);
    // The nickname wins the choice even when empty; an empty choice keeps what was known.
    const std::optional<std::string>& chosen = member.nick ? member.nick : member.user.global_name;
    if (chosen && !chosen->empty()) person.display_name = *chosen;
  }
}

}  // namespace

std::optional<fs::path> find_named_file(const fs::path& folder, std::string_view stem,
                                        std::initializer_list<std::string_view> extensions) {
  // The stem comes from the snapshot (an emoji id): it names a file of this folder, never one
  // of another.
  if (stem.find('/') != std::string_view::npos || stem.find('\0') != std::string_view::npos) return std::nullopt;
  for (const std::string_view extension : extensions) {
    fs::path candidate = folder / fs::path(std::string(stem) + "." + std::string(extension));
    // Extensions are tried in the caller's order, so with both icon.png and icon.gif present the
    // png is taken.
    if (is_existing_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The snapshot is taken by value because the merge steps move strings and lists out of it.
void merge_guild_snapshot(const std::optional<fs::path>& folder, Snapshot snapshot, ParsedExport& out) {
  // A snapshot alone is enough for an import, so the warning about absent channel files no longer
  // applies.
  std::erase(out.warnings, kNoChannelFiles);
  out.has_snapshot = true;
  out.owner_id = snapshot.guild.owner_id;
  merge_identity(folder, snapshot.guild, out);
  merge_channels(snapshot.channels, out);
  merge_roles(snapshot.guild, out);
  merge_emoji(folder, snapshot.guild, out);
  merge_members(snapshot.members, out);
}

}  // namespace venlox::import
