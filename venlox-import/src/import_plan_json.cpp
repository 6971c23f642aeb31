// The plan's JSON form: keys in the order the interface reads them, every absent optional
// written as null, every list written even when empty, tagged values as objects whose first
// key "kind" holds the tag.
#include <array>

#include "venlox/api/json.hpp"
#include "venlox/import/import_plan.hpp"

namespace venlox::import {
namespace {

using api::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json texts(const std::vector<std::string>& values) {
  ordered_json out = ordered_json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// A path's own bytes: the writer refuses them when they are not UTF-8.
ordered_json path_text(const std::filesystem::path& path) { return ordered_json(path.native()); }

ordered_json permissions(const std::vector<Permission>& values) {
  ordered_json out = ordered_json::array();
  for (Permission p : values) out.push_back(permission_name(p));
  return out;
}

ordered_json channel_note_json(const ChannelNote& note) {
  static constexpr std::array<std::string_view, 5> kNames = {"announcement", "forum", "stage", "archived", "renamed"};
  ordered_json out = {{"kind", kNames[note.kind]}};
  if (note.kind == ChannelNote::renamed) out["from"] = note.from;
  return out;
}

ordered_json skip_reason_json(const SkipReason& reason) {
  static constexpr std::array<std::string_view, 4> kNames = {"orphan_thread", "direct", "archived", "unsupported"};
  ordered_json out = {{"kind", kNames[reason.kind]}};
  if (reason.kind == SkipReason::unsupported) out["source_type"] = reason.source_type;
  return out;
}

ordered_json emoji_note_json(const EmojiNote& note) {
  static constexpr std::array<std::string_view, 5> kNames = {"renamed", "no_valid_shortcode", "image_remote",
                                                             "image_missing", "alias_target_missing"};
  ordered_json out = {{"kind", kNames[note.kind]}};
  if (note.kind == EmojiNote::renamed) out["collided_with"] = note.collided_with;
  return out;
}

struct NoteShape {
  std::string_view kind;
  std::array<std::string_view, 3> fields;
};
constexpr std::array<NoteShape, 12> kNoteShapes = {{
    {"no_emails", {}},
    {"email_invites", {"with_email", "without_email"}},
    {"no_snapshot", {}},
    {"no_workspace_snapshot", {}},
    {"archived_skipped", {"count"}},
    {"user_groups_not_imported", {"count"}},
    {"private_channels", {"count"}},
    {"roles_collapsed", {"discarded"}},
    {"history_not_imported", {"messages"}},
    {"history_importable", {"messages", "files", "bytes"}},
    {"undecryptable", {"count"}},
    {"files_not_in_export", {"count"}},
}};

ordered_json plan_note_json(const PlanNote& note) {
  const NoteShape& shape = kNoteShapes[note.kind];
  ordered_json out = {{"kind", shape.kind}};
  for (std::size_t i = 0; i < shape.fields.size() && !shape.fields[i].empty(); ++i)
    out[std::string(shape.fields[i])] = i < note.values.size() ? note.values[i] : 0;
  return out;
}

ordered_json overwrite_json(const PlannedOverwrite& o) {
  return {{"target", o.target},
          {"member", o.member},
          {"allow", permissions(o.allow)},
          {"deny", permissions(o.deny)},
          {"other_bits", o.other_bits}};
}

ordered_json thread_json(const PlannedThread& t) {
  return {{"source_id", t.source_id},
          {"name", t.name},
          {"root_message_id", or_null(t.root_message_id)},
          {"history", history_summary_json(t.history)}};
}

ordered_json channel_json(const PlannedChannel& c) {
  ordered_json overwrites = ordered_json::array();
  for (const auto& o : c.overwrites) overwrites.push_back(overwrite_json(o));
  ordered_json threads = ordered_json::array();
  for (const auto& t : c.threads) threads.push_back(thread_json(t));
  ordered_json notes = ordered_json::array();
  for (const auto& n : c.notes) notes.push_back(channel_note_json(n));
  return {{"source_id", c.source_id},
          {"source_name", c.source_name},
          {"name", c.name},
          {"kind", c.is_voice ? "voice" : "text"},
          {"category", or_null(c.category)},
          {"description", or_null(c.description)},
          {"exists", c.exists},
          {"private", c.is_private},
          {"archived", c.archived},
          {"overwrites", std::move(overwrites)},
          {"history", history_summary_json(c.history)},
          {"threads", std::move(threads)},
          {"notes", std::move(notes)}};
}

ordered_json emoji_json(const PlannedEmoji& e) {
  return {{"source_id", e.source_id},
          {"source_name", e.source_name},
          {"shortcode", or_null(e.shortcode)},
          {"exists", e.exists},
          {"animated", e.animated},
          {"uses", e.uses},
          {"image", e.image ? media_source_json(*e.image) : ordered_json(nullptr)},
          {"alias_of", or_null(e.alias_of)},
          {"note", e.note ? emoji_note_json(*e.note) : ordered_json(nullptr)}};
}

std::string_view role_mapping_name(RoleMapping m) {
  static constexpr std::array<std::string_view, 4> kNames = {"admin", "member", "discarded", "bot"};
  return kNames[static_cast<std::size_t>(m)];
}

ordered_json person_json(const PlannedPerson& p) {
  return {{"source_id", p.source_id},
          {"username", p.username},
          {"display_name", p.display_name},
          {"is_bot", p.is_bot},
          {"admin", p.admin},
          {"roles", texts(p.roles)},
          {"email", or_null(p.email)},
          {"channels", texts(p.channels)},
          {"messages", p.messages},
          {"first_ms", or_null(p.first_ms)},
          {"last_ms", or_null(p.last_ms)}};
}

ordered_json user_group_json(const ExportUserGroup& g) {
  return {{"source_id", g.source_id},
          {"handle", g.handle},
          {"name", g.name},
          {"description", or_null(g.description)},
          {"members", texts(g.members)}};
}

ordered_json totals_json(const PlanTotals& t) {
  return {{"categories", t.categories},
          {"channels", t.channels},
          {"to_create_categories", t.to_create_categories},
          {"to_create_channels", t.to_create_channels},
          {"to_upload_emoji", t.to_upload_emoji},
          {"threads", t.threads},
          {"messages", t.messages},
          {"system_messages", t.system_messages},
          {"first_ms", or_null(t.first_ms)},
          {"last_ms", or_null(t.last_ms)},
          {"media_files", t.media_files},
          {"media_bytes", t.media_bytes},
          {"media_missing", t.media_missing},
          {"media_remote_only", t.media_remote_only},
          {"emoji", t.emoji},
          {"people", t.people},
          {"overwrites", t.overwrites},
          {"private_channels", t.private_channels},
          {"archived_skipped", t.archived_skipped},
          {"people_with_email", t.people_with_email},
          {"user_groups", t.user_groups},
          {"undecryptable", t.undecryptable}};
}

template <class T, class F>
ordered_json list_json(const std::vector<T>& items, F&& one) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(one(item));
  return out;
}

}  // namespace

std::string_view permission_name(Permission permission) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "view",           "send_messages", "read_history", "connect",         "speak",           "manage_channel",
      "manage_messages", "manage_permissions", "attach_files", "add_reactions", "mention_everyone", "create_threads"};
  return kNames[static_cast<std::size_t>(permission)];
}

SourceKind source_kind_of(ExportFormat format) { return source_of_format(format); }

bool is_discord(ExportFormat format) {
  return format == ExportFormat::discord_chat_exporter || format == ExportFormat::discord_snapshot;
}

ordered_json media_source_json(const MediaSource& source) {
  if (const auto* local = std::get_if<LocalMedia>(&source)) return {{"Local", path_text(local->path)}};
  if (const auto* remote = std::get_if<RemoteMedia>(&source)) return {{"Remote", remote->url}};
  const auto& archived = std::get<ArchivedMedia>(source);
  return {{"InArchive", {{"archive", path_text(archived.archive)}, {"entry", archived.entry}}}};
}

ordered_json history_summary_json(const HistorySummary& h) {
  ordered_json missing = ordered_json::array();
  for (const auto& path : h.media.local_missing) missing.push_back(path_text(path));
  return {{"messages", h.messages},
          {"system_messages", h.system_messages},
          {"first_ms", or_null(h.first_ms)},
          {"last_ms", or_null(h.last_ms)},
          {"replies", h.replies},
          {"pinned", h.pinned},
          {"edited", h.edited},
          {"reactions", h.reactions},
          {"embeds", h.embeds},
          {"stickers", h.stickers},
          {"media",
           {{"files", h.media.files},
            {"bytes", h.media.bytes},
            {"local_present", h.media.local_present},
            {"local_missing", std::move(missing)},
            {"remote_only", h.media.remote_only},
            {"remote_names", texts(h.media.remote_names)}}},
          {"undecryptable", h.undecryptable}};
}

ordered_json import_plan_json(const ImportPlan& plan) {
  ordered_json out = ordered_json::object();
  out["source"] = api::import_source_key(plan.source);
  out["group"] = {{"name", plan.group_name},
                  {"icon", plan.group_icon ? media_source_json(*plan.group_icon) : ordered_json(nullptr)}};
  out["categories"] = list_json(plan.categories, [](const PlannedCategory& c) {
    return ordered_json{{"source_id", c.source_id}, {"name", c.name}, {"exists", c.exists}};
  });
  out["channels"] = list_json(plan.channels, channel_json);
  out["skipped_channels"] = list_json(plan.skipped_channels, [](const SkippedChannel& s) {
    return ordered_json{{"name", s.name}, {"reason", skip_reason_json(s.reason)}};
  });
  out["emoji"] = list_json(plan.emoji, emoji_json);
  out["roles"] = list_json(plan.roles, [](const PlannedRole& r) {
    return ordered_json{
        {"source_id", r.source_id}, {"name", r.name}, {"maps_to", role_mapping_name(r.maps_to)}, {"holders", r.holders}};
  });
  out["permissions_known"] = plan.permissions_known;
  out["people"] = list_json(plan.people, person_json);
  out["user_groups"] = list_json(plan.user_groups, user_group_json);
  out["totals"] = totals_json(plan.totals);
  out["notes"] = list_json(plan.notes, plan_note_json);
  out["warnings"] = texts(plan.warnings);
  return out;
}

std::expected<std::string, api::JsonError> import_plan_json_text(const ImportPlan& plan) {
  return api::to_json_text(import_plan_json(plan));
}

}  // namespace venlox::import
