// A folder of DiscordChatExporter channel files read into one server's export. Every file is
// read whole and decoded first; the server with the most channel files is chosen; its files
// then become channels in path order, people, roles and custom emoji collected on the way; a
// snapshot of the same server beside them is folded in last. Nothing but an unlistable folder
// fails: each problem is a warning, in the order met.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "venlox/core/files.hpp"
#include "venlox/import/discord_export.hpp"
#include "venlox/import/export_conversions.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/export_time.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) { return venlox::text::utf8_lossy(path.native()); }

// The whole file, refused from its size when the JSON layer could not hold it. Non-blocking,
// so a FIFO put in a file's place cannot hold the reader.
std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform_error(errno).text);
  const core::UniqueFd owned(fd);
  const auto too_large = [&] { return fmt::format("{} is larger than {} bytes", shown(path), kDiscordJsonReadLimit); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform_error(errno).text);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kDiscordJsonReadLimit) return std::unexpected(too_large());
  std::string bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform_error(errno).text);
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // A file that grows while it is read is held to the same limit.
    if (bytes.size() > kDiscordJsonReadLimit) return std::unexpected(too_large());
  }
  return bytes;
}

struct DceFileRecord {
  fs::path path;
  DceFile file;
};

struct GuildInfo {
  std::string id;
  std::string name;
  std::optional<MediaSource> icon;
};

// What the import phase collects across the chosen server's files.
struct DceReaderState {
  std::vector<ExportChannel> channels;
  std::map<std::string, ExportPerson> people;
  std::map<std::string, ExportRole> roles_by_id;
  std::map<std::string, ExportEmoji> emoji;
  std::vector<std::string> warnings;
};

void record_dce_user(DceReaderState& state, const fs::path& base, const DceUser& user) {
  if (user.id.empty()) return;
  auto [entry, inserted] = state.people.try_emplace(user.id);
  ExportPerson& person = entry->second;
  if (inserted) {
    person.id = user.id;
    person.name = user.name;
    person.is_bot = user.isBot;
  }
  if (user.nickname && !user.nickname->empty()) person.display_name = *user.nickname;
  if (user.avatarUrl) person.avatar = resolve_dce_media(base, *user.avatarUrl);
  if (!user.roles.empty()) {
    person.role_ids.clear();
    for (const auto& role : user.roles) person.role_ids.push_back(role.id);
  }
  for (const auto& role : user.roles) {
    if (role.id.empty() || state.roles_by_id.contains(role.id)) continue;
    state.roles_by_id.emplace(role.id, ExportRole{std::nullopt, role.id, role.name, role.position, false, false});
  }
}

// A custom emoji's entry, its uses added; none for a standard Unicode emoji.
std::optional<std::string> record_dce_emoji(DceReaderState& state, const fs::path& base, const DceEmoji& emoji,
                                            std::uint64_t uses) {
  if (!emoji.id || emoji.id->empty()) return std::nullopt;
  auto [entry, inserted] = state.emoji.try_emplace(*emoji.id);
  if (inserted) {
    entry->second.id = *emoji.id;
    entry->second.name = emoji.name;
    if (emoji.imageUrl) entry->second.image = resolve_dce_media(base, *emoji.imageUrl);
    entry->second.animated = emoji.isAnimated;
  }
  // A count past 2^64 cannot be meant; the total stays at the largest value instead of wrapping.
  entry->second.use_count = uses > UINT64_MAX - entry->second.use_count ? UINT64_MAX : entry->second.use_count + uses;
  return *emoji.id;
}

std::optional<ExportMessage> dce_message(DceReaderState& state, const fs::path& path, const fs::path& base,
                                         DceMessage& m) {
  const auto id = unsigned_decimal(m.id);
  if (!id) {
    state.warnings.push_back(fmt::format("{}: message id \"{}\" is not a snowflake; skipped", shown(path), m.id));
    return std::nullopt;
  }
  record_dce_user(state, base, m.author);
  for (const auto& mention : m.mentions) record_dce_user(state, base, mention);
  for (const auto& emoji : m.inlineEmojis) record_dce_emoji(state, base, emoji, 1);
  ExportMessage out;
  for (auto& r : m.reactions) {
    auto emoji_id = record_dce_emoji(state, base, r.emoji, r.count);
    out.reactions.push_back(ExportReaction{std::move(r.emoji.name), std::move(emoji_id), r.count});
  }
  out.timestamp_ms = snowflake_time_ms(*id);
  for (const auto& a : m.attachments) {
    if (auto attachment = dce_attachment(base, a)) out.attachments.push_back(std::move(*attachment));
  }
  if (!m.type.empty() && m.type != "Default" && m.type != "Reply") out.system_kind = std::move(m.type);
  out.id = std::move(m.id);
  out.sent_at = std::move(m.timestamp);
  out.author_id = std::move(m.author.id);
  out.content = std::move(m.content);
  for (auto& mention : m.mentions) out.mentions.push_back(std::move(mention.id));
  for (auto& sticker : m.stickers) out.stickers.push_back(std::move(sticker.name));
  out.edited_at = std::move(m.timestampEdited);
  if (m.reference && m.reference->messageId && !m.reference->messageId->empty()) out.reply_to = std::move(m.reference->messageId);
  out.embeds = m.embeds.size();
  out.pinned = m.isPinned;
  return out;
}

// The messages of one file appended to the channel, each id once: a message seen before (in
// this file or an earlier part of the channel) keeps its first reading.
void append_dce_messages(DceReaderState& state, const fs::path& path, const fs::path& base, std::vector<DceMessage>& messages,
                         ExportChannel& channel, std::set<std::string>& ids) {
  channel.messages.reserve(channel.messages.size() + messages.size());
  for (auto& m : messages) {
    if (ids.contains(m.id)) continue;
    if (auto message = dce_message(state, path, base, m)) {
      ids.insert(message->id);
      channel.messages.push_back(std::move(*message));
    }
  }
}

// Ordered by time, equal times by id text.
void sort_dce_messages(ExportChannel& channel) {
  std::stable_sort(channel.messages.begin(), channel.messages.end(), [](const ExportMessage& a, const ExportMessage& b) {
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
    return a.id < b.id;
  });
}

// The file's channel with its messages (unsorted; `ids` gets theirs).
ExportChannel dce_channel(DceReaderState& state, const fs::path& path, const fs::path& base, DceFile& file,
                          std::set<std::string>& ids) {
  DceChannel& c = file.channel;
  ExportChannel out;
  out.kind = dce_channel_kind(c.type);
  if (out.kind.tag == ChannelKind::thread) {
    out.parent_id = c.categoryId;  // a thread's "categoryId" is the channel it belongs to
  } else if (c.categoryId && c.category && !c.categoryId->empty()) {
    out.category = ExportCategory{std::nullopt, *c.categoryId, *c.category};
  }
  if (c.topic && !venlox::text::trim_unicode_white_space(*c.topic).empty()) out.topic = c.topic;
  append_dce_messages(state, path, base, file.messages, out, ids);
  out.position = c.position;
  out.id = std::move(c.id);
  out.name = std::move(c.name);
  out.source_path = path;
  return out;
}

// Where a file sits in its channel's history. DiscordChatExporter's partition option writes a
// channel's first messages to "<name>.json" and the next ones to "<name> [part 2].json",
// "<name> [part 3].json", ... beside it: such files share the first file's path as their key.
struct DcePart {
  fs::path first_file;
  std::uint64_t number = 1;
};

DcePart dce_part_of(const fs::path& path) {
  const std::string stem = path.stem().native();
  constexpr std::string_view kOpen = " [part ";
  const std::size_t open = stem.rfind(kOpen);
  if (open != std::string::npos && stem.ends_with(']')) {
    const std::string_view digits = std::string_view(stem).substr(open + kOpen.size(), stem.size() - open - kOpen.size() - 1);
    const auto number = unsigned_decimal(digits);
    if (number && *number >= 2 && !digits.starts_with('+') && !digits.starts_with('0')) {
      return DcePart{path.parent_path() / (stem.substr(0, open) + path.extension().native()), *number};
    }
  }
  return DcePart{path, 1};
}

// The decoded files with both ids, in path order; the others are warnings.
std::vector<DceFileRecord> read_channel_files(std::vector<fs::path> paths, std::vector<std::string>& warnings) {
  // Path order, except that a channel's parts follow its first file in the order of their numbers.
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    const DcePart pa = dce_part_of(a);
    const DcePart pb = dce_part_of(b);
    if (pa.first_file != pb.first_file) return pa.first_file < pb.first_file;
    if (pa.number != pb.number) return pa.number < pb.number;
    return a < b;
  });
  std::vector<DceFileRecord> files;
  for (auto& path : paths) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
      warnings.push_back(fmt::format("{}: could not read ({})", shown(path), bytes.error()));
      continue;
    }
    auto file = read_dce_file(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    if (!file) {
      warnings.push_back(fmt::format("{}: not a DiscordChatExporter JSON export ({})", shown(path), file.error()));
      continue;
    }
    if (file->guild.id.empty() || file->channel.id.empty()) {
      warnings.push_back(fmt::format("{}: missing guild or channel id, skipped", shown(path)));
      continue;
    }
    files.push_back(DceFileRecord{std::move(path), std::move(*file)});
  }
  return files;
}

// The server with the most channel files (direct conversations not counted); among equals
// the id first in byte order.
std::optional<std::string> choose_guild(const std::vector<DceFileRecord>& files, std::vector<std::string>& warnings) {
  std::map<std::string, std::size_t> server_counts;
  for (const auto& record : files) {
    if (dce_channel_kind(record.file.channel.type).tag != ChannelKind::direct) ++server_counts[record.file.guild.id];
  }
  std::optional<std::string> chosen;
  std::size_t best = 0;
  for (const auto& [id, count] : server_counts) {
    if (count > best) {
      chosen = id;
      best = count;
    }
  }
  if (server_counts.size() >= 2) {
    warnings.push_back(fmt::format("the folder holds channels from {} servers; importing the one with the most channels",
                                   server_counts.size()));
  }
  return chosen;
}

// "discord-guild.json" beside the channel files, when it is a regular file of the same server.
void apply_guild_snapshot(const fs::path& folder, ParsedExport& out) {
  const fs::path path = folder / kGuildSnapshotFile;
  if (!is_existing_regular_file(path)) return;
  auto bytes = read_whole_file(path);
  if (!bytes) {
    out.warnings.push_back(fmt::format("{}: not a guild snapshot ({}); ignored", shown(path), bytes.error()));
    return;
  }
  auto snapshot = read_guild_snapshot(*bytes);
  if (!snapshot) {
    out.warnings.push_back(fmt::format("{}: not a guild snapshot ({}); ignored", shown(path), snapshot.error()));
    return;
  }
  if (snapshot->guild.id.empty()) {
    out.warnings.push_back(fmt::format("{}: no guild id; ignored", shown(path)));
    return;
  }
  if (!out.source_id.empty() && out.source_id != snapshot->guild.id) {
    out.warnings.push_back(fmt::format("{}: describes another server (\"{}\") than the channel files; ignored", shown(path),
                                       snapshot->guild.name));
    return;
  }
  merge_guild_snapshot(folder, std::move(*snapshot), out);
}

}  // namespace

ChannelKind dce_channel_kind(std::string_view type) {
  if (type == "GuildTextChat") return ChannelKind::of(ChannelKind::text);
  if (type == "GuildVoiceChat") return ChannelKind::of(ChannelKind::voice);
  if (type == "GuildNews" || type == "GuildAnnouncement") return ChannelKind::of(ChannelKind::announcement);
  if (type == "GuildForum") return ChannelKind::of(ChannelKind::forum);
  if (type == "GuildStageVoice") return ChannelKind::of(ChannelKind::stage);
  if (type == "GuildNewsThread" || type == "GuildPublicThread" || type == "GuildPrivateThread") {
    return ChannelKind::of(ChannelKind::thread);
  }
  if (type == "DirectTextChat" || type == "DirectGroupTextChat") return ChannelKind::of(ChannelKind::direct);
  return ChannelKind::unsupported_type(std::string(type));
}

std::expected<ParsedExport, IoError> import_dce_export(const fs::path& folder) {
  auto paths = list_export_json_files(folder);
  if (!paths) return std::unexpected(std::move(paths.error()));
  DceReaderState state;
  std::vector<DceFileRecord> files = read_channel_files(std::move(*paths), state.warnings);
  const std::optional<std::string> chosen = choose_guild(files, state.warnings);

  std::optional<GuildInfo> guild_info;
  // Per channel read: where it is in the list, the key of its parts and its message ids.
  struct ReadChannel {
    std::size_t index;
    fs::path first_file;
    std::set<std::string> ids;
  };
  std::map<std::string, ReadChannel> read_channels;
  for (auto& record : files) {
    const std::string path_text = shown(record.path);
    if (!chosen || record.file.guild.id != *chosen) {
      const bool direct = dce_channel_kind(record.file.channel.type).tag == ChannelKind::direct;
      const std::string reason = direct ? std::string(kDceDirectMessageSkipped)
                                        : fmt::format("from another server (\"{}\")", record.file.guild.name);
      state.warnings.push_back(fmt::format("{}: {}, skipped", path_text, reason));
      continue;
    }
    const fs::path base = record.path.has_parent_path() ? record.path.parent_path() : fs::path(".");
    if (!guild_info) {
      const DceGuild& g = record.file.guild;
      guild_info = GuildInfo{g.id, g.name, g.iconUrl ? resolve_dce_media(base, *g.iconUrl) : std::nullopt};
    }
    const DcePart part = dce_part_of(record.path);
    if (const auto seen = read_channels.find(record.file.channel.id); seen != read_channels.end()) {
      // A later part of the same file name continues the history; any other file of the
      // channel is a second export of it, whose messages would overlap.
      if (part.number < 2 || part.first_file != seen->second.first_file) {
        state.warnings.push_back(fmt::format("{}: channel \"{}\" was already read from another file; skipped", path_text,
                                             record.file.channel.name));
        continue;
      }
      append_dce_messages(state, record.path, base, record.file.messages, state.channels[seen->second.index],
                          seen->second.ids);
      record.file = DceFile{};
      continue;
    }
    ReadChannel entry{state.channels.size(), part.first_file, {}};
    state.channels.push_back(dce_channel(state, record.path, base, record.file, entry.ids));
    read_channels.emplace(state.channels.back().id, std::move(entry));
    record.file = DceFile{};  // its records are in the channel now
  }
  for (auto& channel : state.channels) sort_dce_messages(channel);
  if (!guild_info) state.warnings.push_back("no DiscordChatExporter JSON files found");

  ParsedExport out;
  out.format = ExportFormat::discord_chat_exporter;
  if (guild_info) {
    out.source_id = std::move(guild_info->id);
    out.name = std::move(guild_info->name);
    out.icon = std::move(guild_info->icon);
  }
  for (const auto& channel : state.channels) {
    if (!channel.category) continue;
    const bool listed = std::any_of(out.categories.begin(), out.categories.end(),
                                    [&](const ExportCategory& c) { return c.id == channel.category->id; });
    if (!listed) out.categories.push_back(*channel.category);
  }
  out.channels = std::move(state.channels);
  for (auto& [id, role] : state.roles_by_id) out.roles.push_back(std::move(role));
  out.warnings = std::move(state.warnings);
  out.people = std::move(state.people);
  out.emoji = std::move(state.emoji);
  apply_guild_snapshot(folder, out);
  return out;
}

}  // namespace venlox::import
