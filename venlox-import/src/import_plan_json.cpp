// The plan's JSON form, declared record by record: keys in the order the interface reads
// them, every absent optional written as null, every list written even when empty, tagged
// values as objects whose first key "kind" holds the tag and whose other keys that kind names.
#include <array>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_field_when.hpp"
#include "venlox/import/import_plan.hpp"

namespace venlox::import {
namespace {

using api::ordered_json;
namespace wire = venlox::api;

// A path's own bytes: the writer refuses them when they are not UTF-8.
void read_path(const api::ValueReader& value, std::filesystem::path& out) { out = value.get<std::string>(); }
// native() hands over the path's string as stored, with no conversion on the way.
ordered_json write_path(const std::filesystem::path& path) { return ordered_json(path.native()); }
void read_paths(const api::ValueReader& value, std::vector<std::filesystem::path>& out) {
  std::vector<std::string> texts;
  wire::read_wire_value(value, texts);
  out.assign(texts.begin(), texts.end());
}
// Starting from array() makes an empty list come out as [] and not as null.
ordered_json write_paths(const std::vector<std::filesystem::path>& paths) {
  ordered_json out = ordered_json::array();
  for (const auto& path : paths) out.push_back(write_path(path));
  return out;
}

// The archived media's own record, inside its tag.
constexpr wire::WireField<ArchivedMedia> kArchivedMediaFields[] = {
    wire::field_with<&ArchivedMedia::archive, &read_path, &write_path>("archive"), wire::field<&ArchivedMedia::entry>("entry")};
// This record has no wire_record overload; read_media_source and media_source_json pass it by
// name, as it appears only inside the InArchive tag.
constexpr wire::WireRecord<ArchivedMedia> kArchivedMedia{"struct ArchivedMedia", kArchivedMediaFields,
                                                         wire::WireForms::object};

// Declared ahead of its body because the emoji and group tables take its address as a template
// argument. The unnamed namespace reopened near the end is the same one, so both declarations name
// one function.
void read_media_source(const api::ValueReader& value, std::optional<MediaSource>& out);
// An absent source becomes null here, so media_source_json deals with real sources only.
ordered_json write_media_source(const std::optional<MediaSource>& source) {
  return source ? media_source_json(*source) : ordered_json(nullptr);
}

// The spellings of ChannelNote::Kind, handed to the wire code by wire_kind_names. They are part of
// the JSON form, so changing one changes what a reader must expect.
constexpr std::string_view kChannelNoteKinds[] = {"announcement", "forum", "stage", "archived", "renamed"};
// "archived" is a reason to skip here and a note on a kept channel in the table above; the two
// belong to different enums.
constexpr std::string_view kSkipReasonKinds[] = {"orphan_thread", "direct", "archived", "unsupported"};
constexpr std::string_view kEmojiNoteKinds[] = {"renamed", "no_valid_shortcode", "image_remote", "image_missing",
                                                "alias_target_missing"};
// The spellings of RoleMapping, kept as plain strings because this enum has no further data to put
// in an object.
constexpr std::string_view kRoleMappingNames[] = {"admin", "member", "discarded", "bot"};
// permission_name indexes this table with the enum's value, so the entries must stand in the order
// of Permission, and a new permission needs its name at the same place.
constexpr std::string_view kPermissionNames[] = {
    "view",           "send_messages", "read_history", "connect",         "speak",           "manage_channel",
    "manage_messages", "manage_permissions", "attach_files", "add_reactions", "mention_everyone", "create_threads"};

// The predicate for the key "from": the old name has meaning only for a renamed channel.
bool is_renamed_channel(const ChannelNote& note) { return note.kind == ChannelNote::renamed; }
// The predicate for "source_type", which tells what the unsupported channel was in the source.
bool is_unsupported(const SkipReason& reason) { return reason.kind == SkipReason::unsupported; }
// The predicate for "collided_with", which belongs to a renamed emoji alone.
bool is_renamed_emoji(const EmojiNote& note) { return note.kind == EmojiNote::renamed; }

// kind stands first, so it leads the object. A renamed note has the shape
// {"kind":"renamed","from":"Old Name"}, and a forum note just {"kind":"forum"}.
constexpr wire::WireField<ChannelNote> kChannelNoteFields[] = {
    wire::field<&ChannelNote::kind>("kind"), wire::field_written_when<&ChannelNote::from, &is_renamed_channel>("from")};
constexpr wire::WireRecord<ChannelNote> kChannelNote{"internally tagged enum ChannelNote", kChannelNoteFields,
                                                     wire::WireForms::object};
// The same shape as a channel note: the tag, then the one value that a single kind carries.
constexpr wire::WireField<SkipReason> kSkipReasonFields[] = {
    wire::field<&SkipReason::kind>("kind"),
    wire::field_written_when<&SkipReason::source_type, &is_unsupported>("source_type")};
constexpr wire::WireRecord<SkipReason> kSkipReason{"internally tagged enum SkipReason", kSkipReasonFields,
                                                   wire::WireForms::object};
// Five kinds share this table, yet only the renamed one adds a second key.
constexpr wire::WireField<EmojiNote> kEmojiNoteFields[] = {
    wire::field<&EmojiNote::kind>("kind"),
    wire::field_written_when<&EmojiNote::collided_with, &is_renamed_emoji>("collided_with")};
constexpr wire::WireRecord<EmojiNote> kEmojiNote{"internally tagged enum EmojiNote", kEmojiNoteFields,
                                                 wire::WireForms::object};

// A note's numbers, named by its kind.
struct NoteShape {
  std::string_view kind;
  // Slots not filled are empty views and must come last, since note_position stops at the first
  // empty one.
  std::array<std::string_view, 3> fields;
};
// Indexed by PlanNote::Kind in note_position, so the rows must follow the order of that enum. For
// history_importable, values {10, 3, 2048} mean 10 messages, 3 files and 2048 bytes.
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
// Derived from the shapes at compile time, so a kind's spelling and its numbers cannot drift
// apart. wire_kind_names needs a plain array of names, which the shapes are not.
constexpr auto kPlanNoteKinds = [] {
  std::array<std::string_view, kNoteShapes.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kNoteShapes[i].kind;
  return names;
}();

// Where the kind puts the number named `key`; none when the kind has no such number.
std::optional<std::size_t> note_position(PlanNote::Kind kind, std::string_view key) {
  const auto& fields = kNoteShapes[kind].fields;
  for (std::size_t i = 0; i < fields.size() && !fields[i].empty(); ++i) {
    if (fields[i] == key) return i;
  }
  return std::nullopt;
}

// One of a note's numbers: written when the note's kind names it (0 when the note holds
// fewer values), read into its place.
constexpr wire::WireField<PlanNote> note_number(std::string_view key) {
  wire::WireField<PlanNote> f;
  f.key = key;
  // A kind names at most three of the seven number keys, so a missing key must not be an error.
  f.absent = wire::Absent::or_default;
  f.read = [](const wire::FieldSource& source, std::size_t index, const wire::WireField<PlanNote>& self, PlanNote& out) {
    const auto value = source.find(index, self.key);
    // Depends on out.kind being set already, so "kind" must be read before the numbers; keep it
    // first in the table.
    const auto at = note_position(out.kind, self.key);
    // A number that the note's kind does not name is passed over and changes nothing.
    if (!value || !at) return;
    // Grows the list just far enough: "bytes" on an empty history_importable note makes three
    // values, the first two staying 0 unless they are read as well.
    if (out.values.size() <= *at) out.values.resize(*at + 1);
    wire::read_wire_value(*value, out.values[*at]);
  };
  f.write = [](const PlanNote& in, const wire::WireField<PlanNote>& self, ordered_json& object) {
    const auto at = note_position(in.kind, self.key);
    // An email_invites note holding just {4} is written with with_email 4 and without_email 0, so
    // the keys depend on the kind and not on the list's length.
    if (at) object[std::string(self.key)] = *at < in.values.size() ? in.values[*at] : 0;
  };
  return f;
}
// Every number any kind names, in an order that keeps each kind's own.
constexpr wire::WireField<PlanNote> kPlanNoteFields[] = {
    wire::field<&PlanNote::kind>("kind"), note_number("with_email"), note_number("without_email"),
    note_number("count"),                 note_number("discarded"),  note_number("messages"),
    note_number("files"),                 note_number("bytes")};
// One table covers all twelve kinds; note_position decides for each note which of its keys appear.
constexpr wire::WireRecord<PlanNote> kPlanNote{"internally tagged enum PlanNote", kPlanNoteFields,
                                               wire::WireForms::object};

// local_missing is a list of paths, so it goes through the path functions; the other members use
// the general reader and writer.
constexpr wire::WireField<MediaSummary> kMediaSummaryFields[] = {
    wire::field<&MediaSummary::files>("files"),
    wire::field<&MediaSummary::bytes>("bytes"),
    wire::field<&MediaSummary::local_present>("local_present"),
    wire::field_with<&MediaSummary::local_missing, &read_paths, &write_paths>("local_missing"),
    wire::field<&MediaSummary::remote_only>("remote_only"),
    wire::field<&MediaSummary::remote_names>("remote_names")};
constexpr wire::WireRecord<MediaSummary> kMediaSummary{"struct MediaSummary", kMediaSummaryFields,
                                                       wire::WireForms::object};

// media is a nested summary, written as an object by its own record and not spread among these
// counts.
constexpr wire::WireField<HistorySummary> kHistorySummaryFields[] = {
    wire::field<&HistorySummary::messages>("messages"),
    wire::field<&HistorySummary::system_messages>("system_messages"),
    wire::field<&HistorySummary::first_ms>("first_ms"),
    wire::field<&HistorySummary::last_ms>("last_ms"),
    wire::field<&HistorySummary::replies>("replies"),
    wire::field<&HistorySummary::pinned>("pinned"),
    wire::field<&HistorySummary::edited>("edited"),
    wire::field<&HistorySummary::reactions>("reactions"),
    wire::field<&HistorySummary::embeds>("embeds"),
    wire::field<&HistorySummary::stickers>("stickers"),
    wire::field<&HistorySummary::media>("media"),
    wire::field<&HistorySummary::undecryptable>("undecryptable")};
constexpr wire::WireRecord<HistorySummary> kHistorySummary{"struct HistorySummary", kHistorySummaryFields,
                                                           wire::WireForms::object};

// source_id ties the category to the export, and exists tells whether the group already has it.
constexpr wire::WireField<PlannedCategory> kPlannedCategoryFields[] = {
    wire::field<&PlannedCategory::source_id>("source_id"), wire::field<&PlannedCategory::name>("name"),
    wire::field<&PlannedCategory::exists>("exists")};
constexpr wire::WireRecord<PlannedCategory> kPlannedCategory{"struct PlannedCategory", kPlannedCategoryFields,
                                                             wire::WireForms::object};

// allow and deny hold what the plan carries over, and other_bits is kept beside them under a key
// of its own.
constexpr wire::WireField<PlannedOverwrite> kPlannedOverwriteFields[] = {
    wire::field<&PlannedOverwrite::target>("target"), wire::field<&PlannedOverwrite::member>("member"),
    wire::field<&PlannedOverwrite::allow>("allow"),   wire::field<&PlannedOverwrite::deny>("deny"),
    wire::field<&PlannedOverwrite::other_bits>("other_bits")};
constexpr wire::WireRecord<PlannedOverwrite> kPlannedOverwrite{"struct PlannedOverwrite", kPlannedOverwriteFields,
                                                               wire::WireForms::object};

// A thread has a history of its own, in the same shape as a channel's.
constexpr wire::WireField<PlannedThread> kPlannedThreadFields[] = {
    wire::field<&PlannedThread::source_id>("source_id"), wire::field<&PlannedThread::name>("name"),
    wire::field<&PlannedThread::root_message_id>("root_message_id"), wire::field<&PlannedThread::history>("history")};
constexpr wire::WireRecord<PlannedThread> kPlannedThread{"struct PlannedThread", kPlannedThreadFields,
                                                         wire::WireForms::object};

// A channel is written as its kind, "voice" or "text".
void read_channel_kind(const api::ValueReader& value, bool& is_voice) {
  // The index is the answer: "voice" is at 1, so swapping the two names would turn every channel
  // into the other kind.
  static constexpr std::string_view kKinds[] = {"text", "voice"};
  is_voice = value.variant(kKinds) == 1;
}
// Must use the same two spellings as read_channel_kind.
ordered_json write_channel_kind(const bool& is_voice) { return is_voice ? "voice" : "text"; }

// Two keys differ from their members: is_voice is written as "kind" by its own pair of functions,
// and is_private as "private", a word C++ does not allow as a member name.
constexpr wire::WireField<PlannedChannel> kPlannedChannelFields[] = {
    wire::field<&PlannedChannel::source_id>("source_id"),
    wire::field<&PlannedChannel::source_name>("source_name"),
    wire::field<&PlannedChannel::name>("name"),
    wire::field_with<&PlannedChannel::is_voice, &read_channel_kind, &write_channel_kind>("kind"),
    wire::field<&PlannedChannel::category>("category"),
    wire::field<&PlannedChannel::description>("description"),
    wire::field<&PlannedChannel::exists>("exists"),
    wire::field<&PlannedChannel::is_private>("private"),
    wire::field<&PlannedChannel::archived>("archived"),
    wire::field<&PlannedChannel::overwrites>("overwrites"),
    wire::field<&PlannedChannel::history>("history"),
    wire::field<&PlannedChannel::threads>("threads"),
    wire::field<&PlannedChannel::notes>("notes")};
constexpr wire::WireRecord<PlannedChannel> kPlannedChannel{"struct PlannedChannel", kPlannedChannelFields,
                                                           wire::WireForms::object};

// The reason is an object of its own, as in {"name":"general","reason":{"kind":"direct"}}.
constexpr wire::WireField<SkippedChannel> kSkippedChannelFields[] = {wire::field<&SkippedChannel::name>("name"),
                                                                     wire::field<&SkippedChannel::reason>("reason")};
constexpr wire::WireRecord<SkippedChannel> kSkippedChannel{"struct SkippedChannel", kSkippedChannelFields,
                                                           wire::WireForms::object};

// image needs its own functions because a media source is a choice of three types, which a plain
// field does not describe; an emoji without one is written with null.
constexpr wire::WireField<PlannedEmoji> kPlannedEmojiFields[] = {
    wire::field<&PlannedEmoji::source_id>("source_id"),
    wire::field<&PlannedEmoji::source_name>("source_name"),
    wire::field<&PlannedEmoji::shortcode>("shortcode"),
    wire::field<&PlannedEmoji::exists>("exists"),
    wire::field<&PlannedEmoji::animated>("animated"),
    wire::field<&PlannedEmoji::uses>("uses"),
    wire::field_with<&PlannedEmoji::image, &read_media_source, &write_media_source>("image"),
    wire::field<&PlannedEmoji::alias_of>("alias_of"),
    wire::field<&PlannedEmoji::note>("note")};
constexpr wire::WireRecord<PlannedEmoji> kPlannedEmoji{"struct PlannedEmoji", kPlannedEmojiFields,
                                                       wire::WireForms::object};

// maps_to holds what the source role becomes in the group, and holders stands beside it to show
// how much the mapping matters.
constexpr wire::WireField<PlannedRole> kPlannedRoleFields[] = {
    wire::field<&PlannedRole::source_id>("source_id"), wire::field<&PlannedRole::name>("name"),
    wire::field<&PlannedRole::maps_to>("maps_to"), wire::field<&PlannedRole::holders>("holders")};
constexpr wire::WireRecord<PlannedRole> kPlannedRole{"struct PlannedRole", kPlannedRoleFields, wire::WireForms::object};

// source_id is the person's identity in the export; username and display_name are kept apart, so a
// name to show never replaces the name used as a handle.
constexpr wire::WireField<PlannedPerson> kPlannedPersonFields[] = {
    wire::field<&PlannedPerson::source_id>("source_id"),
    wire::field<&PlannedPerson::username>("username"),
    wire::field<&PlannedPerson::display_name>("display_name"),
    wire::field<&PlannedPerson::is_bot>("is_bot"),
    wire::field<&PlannedPerson::admin>("admin"),
    wire::field<&PlannedPerson::roles>("roles"),
    wire::field<&PlannedPerson::email>("email"),
    wire::field<&PlannedPerson::channels>("channels"),
    wire::field<&PlannedPerson::messages>("messages"),
    wire::field<&PlannedPerson::first_ms>("first_ms"),
    wire::field<&PlannedPerson::last_ms>("last_ms")};
constexpr wire::WireRecord<PlannedPerson> kPlannedPerson{"struct PlannedPerson", kPlannedPersonFields,
                                                         wire::WireForms::object};

// The plan's user group: members as people's names.
constexpr wire::WireField<ExportUserGroup> kPlannedUserGroupFields[] = {
    wire::field<&ExportUserGroup::source_id>("source_id"), wire::field<&ExportUserGroup::handle>("handle"),
    wire::field<&ExportUserGroup::name>("name"), wire::field<&ExportUserGroup::description>("description"),
    wire::field<&ExportUserGroup::members>("members")};
// The plan uses the export's own type for user groups. A type has one wire_record overload, so
// this table is its JSON form wherever it is written through that lookup.
constexpr wire::WireRecord<ExportUserGroup> kPlannedUserGroup{"struct ExportUserGroup", kPlannedUserGroupFields,
                                                              wire::WireForms::object};

// Totals are written as stored. Nothing here adds them up, so they must be filled in before the
// plan is turned into JSON.
constexpr wire::WireField<PlanTotals> kPlanTotalsFields[] = {
    wire::field<&PlanTotals::categories>("categories"),
    wire::field<&PlanTotals::channels>("channels"),
    wire::field<&PlanTotals::to_create_categories>("to_create_categories"),
    wire::field<&PlanTotals::to_create_channels>("to_create_channels"),
    wire::field<&PlanTotals::to_upload_emoji>("to_upload_emoji"),
    wire::field<&PlanTotals::threads>("threads"),
    wire::field<&PlanTotals::messages>("messages"),
    wire::field<&PlanTotals::system_messages>("system_messages"),
    wire::field<&PlanTotals::first_ms>("first_ms"),
    wire::field<&PlanTotals::last_ms>("last_ms"),
    wire::field<&PlanTotals::media_files>("media_files"),
    wire::field<&PlanTotals::media_bytes>("media_bytes"),
    wire::field<&PlanTotals::media_missing>("media_missing"),
    wire::field<&PlanTotals::media_remote_only>("media_remote_only"),
    wire::field<&PlanTotals::emoji>("emoji"),
    wire::field<&PlanTotals::people>("people"),
    wire::field<&PlanTotals::overwrites>("overwrites"),
    wire::field<&PlanTotals::private_channels>("private_channels"),
    wire::field<&PlanTotals::archived_skipped>("archived_skipped"),
    wire::field<&PlanTotals::people_with_email>("people_with_email"),
    wire::field<&PlanTotals::user_groups>("user_groups"),
    wire::field<&PlanTotals::undecryptable>("undecryptable")};
constexpr wire::WireRecord<PlanTotals> kPlanTotals{"struct PlanTotals", kPlanTotalsFields, wire::WireForms::object};

// The group the plan imports into: its name and icon, under "group".
struct PlanGroup {
  std::string name;
  std::optional<MediaSource> icon;
};
constexpr wire::WireField<PlanGroup> kPlanGroupFields[] = {
    wire::field<&PlanGroup::name>("name"),
    wire::field_with<&PlanGroup::icon, &read_media_source, &write_media_source>("icon")};
// Passed by name in plan_group_field, so it needs no wire_record overload.
constexpr wire::WireRecord<PlanGroup> kPlanGroup{"struct PlanGroup", kPlanGroupFields, wire::WireForms::object};

// Joins two members of the plan under one key, which a field bound to a single member cannot do.
constexpr wire::WireField<ImportPlan> plan_group_field() {
  wire::WireField<ImportPlan> f;
  f.key = "group";
  f.read = [](const wire::FieldSource& source, std::size_t index, const wire::WireField<ImportPlan>& self,
              ImportPlan& out) {
    const auto value = source.find(index, self.key);
    // Unlike a note's number, the group is required, so its absence is reported.
    if (!value) return source.missing(index, self.key);
    // Filled as a local and then moved out, since the plan has no PlanGroup member to read into.
    PlanGroup group;
    wire::read_wire_record(kPlanGroup, *value, group);
    out.group_name = std::move(group.name);
    out.group_icon = std::move(group.icon);
  };
  f.write = [](const ImportPlan& in, const wire::WireField<ImportPlan>& self, ordered_json& object) {
    // The name and icon are copied into a temporary, as the plan being written is const.
    object[std::string(self.key)] = wire::write_wire_record(kPlanGroup, PlanGroup{in.group_name, in.group_icon});
  };
  return f;
}

void read_source(const api::ValueReader& value, SourceKind& out) {
  // The key is looked up in the api's list of sources; a key not found there gives discord.
  auto found = api::find_import_source(value.get<std::string>());
  out = found.value_or(SourceKind::discord);
}
ordered_json write_source(const SourceKind& source) { return std::string(api::import_source_key(source)); }

// Larger parts are named here just by their member, and their own records say how they are
// written. plan_group_field stands second, so "group" follows "source".
constexpr wire::WireField<ImportPlan> kImportPlanFields[] = {
    wire::field_with<&ImportPlan::source, &read_source, &write_source>("source"),
    plan_group_field(),
    wire::field<&ImportPlan::categories>("categories"),
    wire::field<&ImportPlan::channels>("channels"),
    wire::field<&ImportPlan::skipped_channels>("skipped_channels"),
    wire::field<&ImportPlan::emoji>("emoji"),
    wire::field<&ImportPlan::roles>("roles"),
    wire::field<&ImportPlan::permissions_known>("permissions_known"),
    wire::field<&ImportPlan::people>("people"),
    wire::field<&ImportPlan::user_groups>("user_groups"),
    wire::field<&ImportPlan::totals>("totals"),
    wire::field<&ImportPlan::notes>("notes"),
    wire::field<&ImportPlan::warnings>("warnings")};
constexpr wire::WireRecord<ImportPlan> kImportPlan{"struct ImportPlan", kImportPlanFields, wire::WireForms::object};

}  // namespace

// Overloads chosen by type, as with wire_record: the tag argument has no data. The spans point at
// constexpr tables of namespace scope, so they stay valid after the call.
std::span<const std::string_view> wire_kind_names(std::type_identity<ChannelNote::Kind>) { return kChannelNoteKinds; }
std::span<const std::string_view> wire_kind_names(std::type_identity<SkipReason::Kind>) { return kSkipReasonKinds; }
std::span<const std::string_view> wire_kind_names(std::type_identity<EmojiNote::Kind>) { return kEmojiNoteKinds; }
// Takes the names derived from kNoteShapes, so a new kind of plan note is added in that table
// alone.
std::span<const std::string_view> wire_kind_names(std::type_identity<PlanNote::Kind>) { return kPlanNoteKinds; }
std::span<const std::string_view> wire_kind_names(std::type_identity<RoleMapping>) { return kRoleMappingNames; }
// The same table serves permission_name, so JSON and other uses of the name agree.
std::span<const std::string_view> wire_kind_names(std::type_identity<Permission>) { return kPermissionNames; }

// The way from a type to its table for types nested in a plan as well as the plan itself. A new
// record type that is to be read or written by type needs an overload here and its declaration in
// a header.
const wire::WireRecord<ChannelNote>& wire_record(std::type_identity<ChannelNote>) { return kChannelNote; }
const wire::WireRecord<SkipReason>& wire_record(std::type_identity<SkipReason>) { return kSkipReason; }
const wire::WireRecord<EmojiNote>& wire_record(std::type_identity<EmojiNote>) { return kEmojiNote; }
const wire::WireRecord<PlanNote>& wire_record(std::type_identity<PlanNote>) { return kPlanNote; }
const wire::WireRecord<MediaSummary>& wire_record(std::type_identity<MediaSummary>) { return kMediaSummary; }
const wire::WireRecord<HistorySummary>& wire_record(std::type_identity<HistorySummary>) { return kHistorySummary; }
const wire::WireRecord<PlannedCategory>& wire_record(std::type_identity<PlannedCategory>) { return kPlannedCategory; }
const wire::WireRecord<PlannedOverwrite>& wire_record(std::type_identity<PlannedOverwrite>) { return kPlannedOverwrite; }
const wire::WireRecord<PlannedThread>& wire_record(std::type_identity<PlannedThread>) { return kPlannedThread; }
const wire::WireRecord<PlannedChannel>& wire_record(std::type_identity<PlannedChannel>) { return kPlannedChannel; }
const wire::WireRecord<SkippedChannel>& wire_record(std::type_identity<SkippedChannel>) { return kSkippedChannel; }
const wire::WireRecord<PlannedEmoji>& wire_record(std::type_identity<PlannedEmoji>) { return kPlannedEmoji; }
const wire::WireRecord<PlannedRole>& wire_record(std::type_identity<PlannedRole>) { return kPlannedRole; }
const wire::WireRecord<PlannedPerson>& wire_record(std::type_identity<PlannedPerson>) { return kPlannedPerson; }
// The one type here that belongs to the parsed export and not to the plan.
const wire::WireRecord<ExportUserGroup>& wire_record(std::type_identity<ExportUserGroup>) { return kPlannedUserGroup; }
const wire::WireRecord<PlanTotals>& wire_record(std::type_identity<PlanTotals>) { return kPlanTotals; }
// The starting point of import_plan_json, which hands over the plan without naming a record.
const wire::WireRecord<ImportPlan>& wire_record(std::type_identity<ImportPlan>) { return kImportPlan; }

namespace {

// A media source is tagged from outside: its one key names where the file lives.
constexpr std::string_view kMediaSourceTags[] = {"Local", "Remote", "InArchive"};

// The counterpart of write_media_source: null gives none, and otherwise the key chooses which type
// is made.
void read_media_source(const api::ValueReader& value, std::optional<MediaSource>& out) {
  // Cleared first, so a null value does not leave an earlier source in place.
  out.reset();
  if (value.is_null()) return;
  const api::ObjectReader tagged = value.object("externally tagged enum MediaSource");
  // Keys other than the three tags are refused, so a misspelled tag is an error and does not pass
  // for an absent source.
  tagged.deny_unknown_fields(kMediaSourceTags);
  if (const auto local = tagged.field(kMediaSourceTags[0])) {
    out = LocalMedia{local->get<std::string>()};
  } else if (const auto remote = tagged.field(kMediaSourceTags[1])) {
    out = RemoteMedia{remote->get<std::string>()};
  } else if (const auto archived = tagged.field(kMediaSourceTags[2])) {
    // An archived source is the one with two parts, the archive's path and the entry within it, so
    // it is read as a record; the other two are plain strings.
    ArchivedMedia media;
    wire::read_wire_record(kArchivedMedia, *archived, media);
    out = std::move(media);
  }
}

// Makes an object with a single key, such as {"Remote": url}, the shape read_media_source takes
// apart.
ordered_json tagged_media(std::string_view tag, ordered_json value) {
  ordered_json out = ordered_json::object();
  out[std::string(tag)] = std::move(value);
  return out;
}

}  // namespace

// A direct index without a range check, so the value must be one of the named permissions.
std::string_view permission_name(Permission permission) { return kPermissionNames[static_cast<std::size_t>(permission)]; }

SourceKind source_kind_of(ExportFormat format) { return source_of_format(format); }

// Both forms count: a channel export by DiscordChatExporter and a server snapshot, whether from a
// file or from the bridge.
bool is_discord(ExportFormat format) {
  return format == ExportFormat::discord_chat_exporter || format == ExportFormat::discord_snapshot;
}

// Tests the alternatives in turn and takes the tags by the same indices as the reader, 0 to 2.
ordered_json media_source_json(const MediaSource& source) {
  if (const auto* local = std::get_if<LocalMedia>(&source)) return tagged_media(kMediaSourceTags[0], write_path(local->path));
  if (const auto* remote = std::get_if<RemoteMedia>(&source)) return tagged_media(kMediaSourceTags[1], remote->url);
  // What is left must be an archived file. Were a fourth type added to MediaSource, std::get would
  // throw here, so it needs a branch of its own above.
  return tagged_media(kMediaSourceTags[2], wire::write_wire_record(kArchivedMedia, std::get<ArchivedMedia>(source)));
}

// For a summary on its own; inside a plan the same record writes it, so the two forms are
// identical.
ordered_json history_summary_json(const HistorySummary& history) { return wire::to_wire_json(history); }

// Builds a JSON value and not text, so a caller can place the plan inside a larger answer.
ordered_json import_plan_json(const ImportPlan& plan) { return wire::to_wire_json(plan); }

// Turning the value into text can fail where building it did not: a path that is not UTF-8 is
// found out only here, and comes back as a JsonError.
std::expected<std::string, api::JsonError> import_plan_json_text(const ImportPlan& plan) {
  return api::to_json_text(import_plan_json(plan));
}

}  // namespace venlox::import
