// The server snapshot's records, the permission bit sets inside them, and the Discord
// bridge's way in: its guild and channel values turned into an export of their own.
#include <utility>

#include "venlox/import/discord_export.hpp"
#include "venlox/import/discord_records.hpp"
#include "venlox/import/export_record.hpp"
#include "venlox/import/export_time.hpp"

namespace venlox::import {

namespace {

using api::field;
using api::WireField;
using api::WireForms;
using api::WireRecord;

// The message read_bits fails with when a value has a JSON type that cannot hold a bit set.
constexpr std::string_view kBitsMismatch = "data did not match any variant of untagged enum Bits";

// Discord writes bit sets as decimal strings, older tools as numbers; a string that is no
// number means no permissions rather than a broken snapshot.
void read_bits(const api::ValueReader& value, Bits& out) {
  const api::JsonValue v = value.value();
  switch (v.kind()) {
    // A null bit set reads as no permissions, the same as a string that does not parse.
    case api::JsonKind::null: out.value = 0; return;
    // "2048" gives 2048, while "abc", an empty string or a number above 64 bits gives 0 through
    // value_or.
    case api::JsonKind::string: out.value = unsigned_decimal(v.as_string()).value_or(0); return;
    case api::JsonKind::unsigned_integer: out.value = v.as_u64(); return;
    // Other JSON types, such as true or an object, are a failure, reported at the offset where the
    // value ends.
    default: value.reader().fail(std::string(kBitsMismatch), v.doc().nodes[v.node()].end); return;
  }
}

// Written as a number whichever form was read; read_bits takes that form back through its
// unsigned_integer case.
api::ordered_json write_bits(const Bits& bits) { return api::ordered_json(bits.value); }

// allow and deny name their own reader and writer because a bit set comes in more than one JSON
// form.
constexpr WireField<ApiOverwrite> kApiOverwriteFields[] = {
    field<&ApiOverwrite::id>("id"), field<&ApiOverwrite::type>("type"),
    api::field_with<&ApiOverwrite::allow, &read_bits, &write_bits>("allow"),
    api::field_with<&ApiOverwrite::deny, &read_bits, &write_bits>("deny")};
constexpr WireRecord<ApiOverwrite> kApiOverwrite{"struct ApiOverwrite", kApiOverwriteFields, WireForms::foreign};

// type stays Discord's own number here; merge_channels uses it to tell categories from channels
// and to choose the channel kind.
constexpr WireField<ApiChannel> kApiChannelFields[] = {
    field<&ApiChannel::id>("id"),
    field<&ApiChannel::type>("type"),
    field<&ApiChannel::name>("name"),
    field<&ApiChannel::topic>("topic"),
    field<&ApiChannel::position>("position"),
    field<&ApiChannel::parent_id>("parent_id"),
    field<&ApiChannel::permission_overwrites>("permission_overwrites")};
constexpr WireRecord<ApiChannel> kApiChannel{"struct ApiChannel", kApiChannelFields, WireForms::foreign};

// A role's permissions go through the same pair of functions as the overwrites, so both accept the
// same spellings.
constexpr WireField<ApiRole> kApiRoleFields[] = {
    field<&ApiRole::id>("id"), field<&ApiRole::name>("name"),
    api::field_with<&ApiRole::permissions, &read_bits, &write_bits>("permissions"),
    field<&ApiRole::position>("position"), field<&ApiRole::managed>("managed")};
constexpr WireRecord<ApiRole> kApiRole{"struct ApiRole", kApiRoleFields, WireForms::foreign};

// id and name can both be absent in the struct; merge_emoji passes over an emoji that lacks
// either.
constexpr WireField<ApiEmoji> kApiEmojiFields[] = {field<&ApiEmoji::id>("id"), field<&ApiEmoji::name>("name"),
                                                field<&ApiEmoji::animated>("animated")};
constexpr WireRecord<ApiEmoji> kApiEmoji{"struct ApiEmoji", kApiEmojiFields, WireForms::foreign};

constexpr WireField<ApiGuild> kApiGuildFields[] = {field<&ApiGuild::id>("id"), field<&ApiGuild::name>("name"),
                                                field<&ApiGuild::owner_id>("owner_id"),
                                                field<&ApiGuild::roles>("roles"), field<&ApiGuild::emojis>("emojis")};
constexpr WireRecord<ApiGuild> kApiGuild{"struct ApiGuild", kApiGuildFields, WireForms::foreign};

// global_name is the account-wide display name; the nick in ApiMember belongs to one server and is
// preferred over it in merge_members.
constexpr WireField<ApiUser> kApiUserFields[] = {field<&ApiUser::id>("id"), field<&ApiUser::username>("username"),
                                              field<&ApiUser::global_name>("global_name"), field<&ApiUser::bot>("bot")};
constexpr WireRecord<ApiUser> kApiUser{"struct ApiUser", kApiUserFields, WireForms::foreign};

constexpr WireField<ApiMember> kApiMemberFields[] = {field<&ApiMember::user>("user"), field<&ApiMember::nick>("nick"),
                                                  field<&ApiMember::roles>("roles")};
constexpr WireRecord<ApiMember> kApiMember{"struct ApiMember", kApiMemberFields, WireForms::foreign};

// The root of a snapshot file. The bridge has no member list to give, so read_discord_api_snapshot
// builds a Snapshot with members left empty.
constexpr WireField<Snapshot> kApiSnapshotFields[] = {field<&Snapshot::guild>("guild"),
                                                   field<&Snapshot::channels>("channels"),
                                                   field<&Snapshot::members>("members")};
constexpr WireRecord<Snapshot> kApiSnapshot{"struct Snapshot", kApiSnapshotFields, WireForms::foreign};

// Reads a JSON value that is already parsed through the same record tables as file text, so the
// bridge and the snapshot file follow one set of rules. R may be a record or a vector of records.
template <class R>
std::expected<R, std::string> read_parsed_value(const api::ordered_json& value) {
  // The document is a named local because the reader made from its root works on it; it has to
  // outlive the read_wire call.
  const api::JsonDoc doc = api::json_doc_from_value(value);
  auto read = api::read_wire<R>(doc.root());
  // The structured error is flattened to its text here, since callers of this file get plain
  // strings.
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace

// These overloads let the generic reader go from a type to its table; a nested type such as
// ApiOverwrite needs one just as the root does.
const WireRecord<ApiOverwrite>& wire_record(std::type_identity<ApiOverwrite>) { return kApiOverwrite; }
const WireRecord<ApiChannel>& wire_record(std::type_identity<ApiChannel>) { return kApiChannel; }
const WireRecord<ApiRole>& wire_record(std::type_identity<ApiRole>) { return kApiRole; }
const WireRecord<ApiEmoji>& wire_record(std::type_identity<ApiEmoji>) { return kApiEmoji; }
const WireRecord<ApiGuild>& wire_record(std::type_identity<ApiGuild>) { return kApiGuild; }
const WireRecord<ApiUser>& wire_record(std::type_identity<ApiUser>) { return kApiUser; }
const WireRecord<ApiMember>& wire_record(std::type_identity<ApiMember>) { return kApiMember; }
const WireRecord<Snapshot>& wire_record(std::type_identity<Snapshot>) { return kApiSnapshot; }

std::expected<Snapshot, std::string> read_guild_snapshot(std::string_view bytes) { return read_export_record<Snapshot>(bytes); }

std::expected<ApiGuild, std::string> read_api_guild(const api::ordered_json& value) {
  return read_parsed_value<ApiGuild>(value);
}

// The value is expected to be the list of channels itself, not an object that holds it.
std::expected<std::vector<ApiChannel>, std::string> read_api_channels(const api::ordered_json& value) {
  return read_parsed_value<std::vector<ApiChannel>>(value);
}

// Reads both values, then reuses merge_guild_snapshot on an empty export, so a live server and a
// snapshot file are turned into channels, roles and emoji by the same code.
std::expected<ParsedExport, std::string> read_discord_api_snapshot(const api::ordered_json& guild,
                                                                   const api::ordered_json& channels) {
  auto read_guild = read_api_guild(guild);
  // The prefix tells which of the two inputs failed, as the inner message does not know.
  if (!read_guild) return std::unexpected("guild: " + read_guild.error());
  auto read_channels = read_api_channels(channels);
  if (!read_channels) return std::unexpected("channels: " + read_channels.error());
  // The id is required because merge_identity takes it as the export's source id and merge_roles
  // compares role ids with it. The check comes before the guild is moved from.
  if (read_guild->id.empty()) return std::unexpected(std::string("no guild id"));
  ParsedExport out;
  out.format = ExportFormat::discord_snapshot;
  // With no folder, no icon or emoji picture is looked for on disk. The empty braces are the
  // member list, so no people are added.
  merge_guild_snapshot(std::nullopt, Snapshot{std::move(*read_guild), std::move(*read_channels), {}}, out);
  return out;
}

}  // namespace venlox::import
