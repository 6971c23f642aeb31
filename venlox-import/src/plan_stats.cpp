/*
 * Supplies the counting, permission and ordering helpers for planning an import. summarize_history
 * reduces a list of messages to totals and checks on disk whether local attachments exist.
 * permission_list translates a Discord bit set through a fixed table, and channel_plan_order
 * compares two channels against the categories already planned. The functions share no mutable
 * state, so they can be called in any order.
 */
#include "venlox/import/plan_stats.hpp"

#include <bit>
#include <limits>

#include "venlox/import/shortcode.hpp"

namespace venlox::import {
namespace {

struct PermissionRow {
  std::uint64_t mask;
  Permission permission;
};

// Row order is the order of the resulting list. A mask may hold several bits, and one of them is
// enough to match.
constexpr PermissionRow kDiscordPermissions[] = {
    {1ULL << 10, Permission::view},
    {1ULL << 11, Permission::send_messages},
    {1ULL << 16, Permission::read_history},
    {1ULL << 20, Permission::connect},
    {1ULL << 21, Permission::speak},
    {1ULL << 4, Permission::manage_channel},
    {1ULL << 13, Permission::manage_messages},
    {1ULL << 28, Permission::manage_permissions},
    {1ULL << 15, Permission::attach_files},
    {1ULL << 6, Permission::add_reactions},
    {1ULL << 17, Permission::mention_everyone},
    {(1ULL << 35) | (1ULL << 36), Permission::create_threads},
};

// Channels without a category, or with one not in the list, rank 0 and so come first. With
// categories A and B, a channel in B ranks 2.
std::size_t category_rank(std::span<const PlannedCategory> categories, const ExportChannel& channel) {
  if (!channel.category) return 0;
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (categories[i].source_id == channel.category->id) return i + 1;
  return 0;
}

bool is_voice_like(const ExportChannel& channel) {
  return channel.kind.tag == ChannelKind::voice || channel.kind.tag == ChannelKind::stage;
}

}  // namespace

// Compares against the room left above b, as adding first could wrap. With a two below the maximum
// and b at 5, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

HistorySummary summarize_history(std::span<const ExportMessage> messages) {
  HistorySummary out;
  for (const ExportMessage& m : messages) {
    if (m.system_kind) {
      if (*m.system_kind == kUndecryptableKind) ++out.undecryptable;
      else ++out.system_messages;
      // System and undecryptable entries stop here, so they affect neither the times nor the
      // counts of messages, reactions and media.
      continue;
    }
    ++out.messages;
    out.first_ms = out.first_ms ? std::min(*out.first_ms, m.timestamp_ms) : m.timestamp_ms;
    out.last_ms = out.last_ms ? std::max(*out.last_ms, m.timestamp_ms) : m.timestamp_ms;
    // A message that both replies and belongs to a thread is counted once.
    if (m.reply_to || m.thread_root) ++out.replies;
    if (m.pinned) ++out.pinned;
    if (m.edited_at) ++out.edited;
    for (const ExportReaction& r : m.reactions) out.reactions = saturating_add(out.reactions, r.count);
    out.embeds = saturating_add(out.embeds, m.embeds);
    out.stickers += m.stickers.size();
    for (const ExportAttachment& a : m.attachments) {
      ++out.media.files;
      out.media.bytes = saturating_add(out.media.bytes, a.size_bytes);
      // Local files are looked up on disk at this moment, so the result reflects the state at
      // planning time. Missing paths are kept, not just counted.
      if (const auto* local = std::get_if<LocalMedia>(&a.source)) {
        if (is_existing_regular_file(local->path)) ++out.media.local_present;
        else out.media.local_missing.push_back(local->path);
      } else if (std::holds_alternative<RemoteMedia>(a.source)) {
        ++out.media.remote_only;
        out.media.remote_names.push_back(a.file_name);
      } else {
        ++out.media.local_present;  // inside a ZIP archive: there, though not opened here
      }
    }
  }
  return out;
}

// Bits outside the table are only counted. The value 1032 (1024 + 8) gives the view permission and
// an other_bits of 1.
PermissionList permission_list(std::uint64_t discord_bits) {
  PermissionList out;
  std::uint64_t rest = discord_bits;
  for (const PermissionRow& row : kDiscordPermissions) {
    if (discord_bits & row.mask) out.permissions.push_back(row.permission);
    // Clears the whole mask even when just one of its bits was set, so a known bit is not counted
    // among the others.
    rest &= ~row.mask;
  }
  out.other_bits = static_cast<std::uint32_t>(std::popcount(rest));
  return out;
}

// A strict ordering for sorting: category, then text before voice, then position, then id. The
// categories must already be in their final order.
bool channel_plan_order(std::span<const PlannedCategory> categories, const ExportChannel& a, const ExportChannel& b) {
  const std::size_t rank_a = category_rank(categories, a);
  const std::size_t rank_b = category_rank(categories, b);
  if (rank_a != rank_b) return rank_a < rank_b;
  // The two differ here, so a comes first exactly when b is the voice-like one.
  if (is_voice_like(a) != is_voice_like(b)) return is_voice_like(b);
  const std::int64_t position_a = a.position.value_or(std::numeric_limits<std::int64_t>::max());
  const std::int64_t position_b = b.position.value_or(std::numeric_limits<std::int64_t>::max());
  if (position_a != position_b) return position_a < position_b;
  return numeric_text_less(a.id, b.id);
}

}  // namespace venlox::import
