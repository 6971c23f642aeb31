// The declarations of the export's records; the foreign form lets any key be left out and
// reads each record from an object or from an array of its values in field order.
#include <utility>

#include "venlox/api/json.hpp"
#include "venlox/import/export_record.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {

namespace {

using api::field;
using api::WireField;
using api::WireForms;
using api::WireRecord;

// The custom emoji: every value a text; a repeated name keeps its later value.
void read_emoji_map(const api::ValueReader& value, std::map<std::string, std::string>& out) {
  // A value that is not an object leaves `out` as it was; the clearing below happens only once the
  // kind is known.
  if (!value.object("a map").ok()) return;
  const api::JsonValue object = value.value();
  out.clear();
  for (std::size_t i = 0; i < object.size(); ++i) {
    // The entry's value is wrapped in a ValueReader on the same underlying reader as the map
    // itself, so it is read as part of the same input.
    const api::ValueReader item(value.reader(), object.entry(i).node());
    // Assignment through [] is what lets the later of two equal names win; emplace would keep the
    // first.
    out[std::string(object.key(i))] = item.get<std::string>();
  }
}

// The counterpart of read_emoji_map. Starting from object() makes an empty map come out as an
// empty object, and the names are written in the sorted order of std::map, not in the order they
// were read.
api::ordered_json write_emoji_map(const std::map<std::string, std::string>& emoji) {
  api::ordered_json out = api::ordered_json::object();
  for (const auto& [name, value] : emoji) out[name] = value;
  return out;
}

// A text, a list or a record that may be written as null: null reads as absent (the member's
// default); any other value is read by the type's own rule, so a wrong type still fails.
template <class T>
void read_unless_null(const api::ValueReader& value, T& out) {
  // Null has to be caught before read_wire_value sees it. Assigning T{} also clears whatever the
  // member held, so afterwards a null text or list cannot be told from an empty one.
  if (value.is_null()) {
    out = T{};
    return;
  }
  api::read_wire_value(value, out);
}

// Builds the table entry for a member whose value may be null. The member pointer is enough to
// find the type T, which then picks the matching reader and writer. Only reading has a null rule
// of its own here: writing goes straight to write_wire_value, so a value that was read as null is
// written as the default it became.
template <auto Member>
constexpr auto nullable(std::string_view key) {
  using T = typename api::wire_detail::member_of<decltype(Member)>::type;
  return api::field_with<Member, &read_unless_null<T>, &api::write_wire_value<T>>(key);
}

// Each record type below has the same three parts: a table of fields, a WireRecord that joins it
// to a name and the foreign form, and a wire_record overload near the end. A new record type needs
// all three. The name is plain text, independent of the C++ type: here it is "struct TextField"
// for SlackTextField.
constexpr WireField<SlackTextField> kTextFieldFields[] = {nullable<&SlackTextField::value>("value")};
constexpr WireRecord<SlackTextField> kTextField{"struct TextField", kTextFieldFields, WireForms::foreign};

// The order of the entries matters as much as the keys, because a record written as an array is
// matched by position: in ["C1", "random", true] the third value is is_archived. An entry put in
// the middle shifts all those after it. The three flags use plain field, so a null there goes by
// the rule of the member's own type.
constexpr WireField<SlackChannel> kChannelFields[] = {
    nullable<&SlackChannel::id>("id"),           nullable<&SlackChannel::name>("name"),
    field<&SlackChannel::is_archived>("is_archived"), field<&SlackChannel::is_general>("is_general"),
    field<&SlackChannel::is_private>("is_private"),   nullable<&SlackChannel::members>("members"),
    nullable<&SlackChannel::topic>("topic"),     nullable<&SlackChannel::purpose>("purpose")};
constexpr WireRecord<SlackChannel> kChannel{"struct SlackChannel", kChannelFields, WireForms::foreign};

constexpr WireField<SlackDirect> kDirectFields[] = {nullable<&SlackDirect::id>("id"), nullable<&SlackDirect::name>("name"),
                                                    nullable<&SlackDirect::members>("members")};
constexpr WireRecord<SlackDirect> kDirect{"struct SlackDirect", kDirectFields, WireForms::foreign};

constexpr WireField<SlackProfile> kProfileFields[] = {nullable<&SlackProfile::display_name>("display_name"),
                                                      nullable<&SlackProfile::real_name>("real_name"),
                                                      nullable<&SlackProfile::email>("email")};
constexpr WireRecord<SlackProfile> kProfile{"struct SlackProfile", kProfileFields, WireForms::foreign};

// Texts and the nested profile may be null, and a null profile becomes a default SlackProfile. The
// flags from deleted to is_primary_owner do not get that rule.
constexpr WireField<SlackUser> kUserFields[] = {
    nullable<&SlackUser::id>("id"),
    nullable<&SlackUser::team_id>("team_id"),
    nullable<&SlackUser::name>("name"),
    field<&SlackUser::deleted>("deleted"),
    nullable<&SlackUser::real_name>("real_name"),
    field<&SlackUser::is_bot>("is_bot"),
    field<&SlackUser::is_app_user>("is_app_user"),
    field<&SlackUser::is_admin>("is_admin"),
    field<&SlackUser::is_owner>("is_owner"),
    field<&SlackUser::is_primary_owner>("is_primary_owner"),
    nullable<&SlackUser::profile>("profile")};
constexpr WireRecord<SlackUser> kUser{"struct SlackUser", kUserFields, WireForms::foreign};

constexpr WireField<SlackBotProfile> kBotProfileFields[] = {nullable<&SlackBotProfile::name>("name")};
constexpr WireRecord<SlackBotProfile> kBotProfile{"struct SlackBotProfile", kBotProfileFields, WireForms::foreign};

// Holds the same three kinds of name as a user's records do, but is a type of its own with its own
// order: name comes first here, so an array of values cannot be read with the table of
// SlackProfile.
constexpr WireField<SlackUserProfile> kUserProfileFields[] = {nullable<&SlackUserProfile::name>("name"),
                                                              nullable<&SlackUserProfile::real_name>("real_name"),
                                                              nullable<&SlackUserProfile::display_name>("display_name")};
constexpr WireRecord<SlackUserProfile> kUserProfile{"struct SlackUserProfile", kUserProfileFields, WireForms::foreign};

constexpr WireField<SlackEdited> kEditedFields[] = {nullable<&SlackEdited::ts>("ts")};
constexpr WireRecord<SlackEdited> kEdited{"struct SlackEdited", kEditedFields, WireForms::foreign};

// Only the name may be null; the count is read by its own type's rule.
constexpr WireField<SlackReaction> kReactionFields[] = {nullable<&SlackReaction::name>("name"),
                                                        field<&SlackReaction::count>("count")};
constexpr WireRecord<SlackReaction> kReaction{"struct SlackReaction", kReactionFields, WireForms::foreign};

constexpr WireField<SlackFile> kFileFields[] = {nullable<&SlackFile::id>("id"),
                                                nullable<&SlackFile::name>("name"),
                                                nullable<&SlackFile::title>("title"),
                                                field<&SlackFile::size>("size"),
                                                nullable<&SlackFile::url_private>("url_private"),
                                                nullable<&SlackFile::url_private_download>("url_private_download"),
                                                nullable<&SlackFile::mode>("mode")};
constexpr WireRecord<SlackFile> kFile{"struct SlackFile", kFileFields, WireForms::foreign};

// The longest table, and the one where the two kinds of entry are most mixed. The time stamp, the
// text and the three lists turn null into their defaults, so code that walks reactions or files
// meets an empty list. The other members, such as user and thread_ts, leave null to their own
// types. In the array form text is the fifth value and file the last.
constexpr WireField<SlackMessage> kMessageFields[] = {
    nullable<&SlackMessage::ts>("ts"),
    field<&SlackMessage::user>("user"),
    field<&SlackMessage::bot_id>("bot_id"),
    field<&SlackMessage::subtype>("subtype"),
    nullable<&SlackMessage::text>("text"),
    field<&SlackMessage::thread_ts>("thread_ts"),
    field<&SlackMessage::edited>("edited"),
    nullable<&SlackMessage::pinned_to>("pinned_to"),
    nullable<&SlackMessage::reactions>("reactions"),
    nullable<&SlackMessage::files>("files"),
    field<&SlackMessage::username>("username"),
    field<&SlackMessage::bot_profile>("bot_profile"),
    field<&SlackMessage::user_profile>("user_profile"),
    field<&SlackMessage::file>("file")};
constexpr WireRecord<SlackMessage> kMessage{"struct SlackMessage", kMessageFields, WireForms::foreign};

constexpr WireField<SlackTeam> kTeamFields[] = {field<&SlackTeam::id>("id"), field<&SlackTeam::name>("name")};
constexpr WireRecord<SlackTeam> kTeam{"struct ApiTeam", kTeamFields, WireForms::foreign};

// Nothing here is nullable, unlike most of the tables above: a null handle or users list is left
// to the member's own type.
constexpr WireField<SlackUserGroup> kUserGroupFields[] = {
    field<&SlackUserGroup::id>("id"),       field<&SlackUserGroup::handle>("handle"),
    field<&SlackUserGroup::name>("name"),   field<&SlackUserGroup::description>("description"),
    field<&SlackUserGroup::users>("users"), field<&SlackUserGroup::date_delete>("date_delete")};
constexpr WireRecord<SlackUserGroup> kUserGroup{"struct ApiUserGroup", kUserGroupFields, WireForms::foreign};

// The emoji need the pair of functions above because their value is a map with free keys, not a
// record with a fixed table. A missing key gives the default, but read_emoji_map has no branch for
// null and treats it like any other value that is not an object.
constexpr WireField<SlackSnapshot> kSnapshotFields[] = {
    field<&SlackSnapshot::team>("team"),
    api::field_with<&SlackSnapshot::emoji, &read_emoji_map, &write_emoji_map>("emoji", api::Absent::or_default),
    field<&SlackSnapshot::usergroups>("usergroups")};
constexpr WireRecord<SlackSnapshot> kSnapshot{"struct Snapshot", kSnapshotFields, WireForms::foreign};

// The one passage from file bytes to records for all the readers at the end. The result holds
// either the whole value or an error text.
template <class R>
std::expected<R, std::string> read_slack_file(std::string_view bytes) {
  return read_export_record<R>(bytes);
}

}  // namespace

// The overloads are chosen by type alone: std::type_identity carries the record type without an
// object of it having to exist. They stand outside the unnamed namespace so that other source
// files can link to them, while the tables stay private to this one. The references they return
// point to constants with static storage and stay valid for the whole run.
const WireRecord<SlackTextField>& wire_record(std::type_identity<SlackTextField>) { return kTextField; }
const WireRecord<SlackChannel>& wire_record(std::type_identity<SlackChannel>) { return kChannel; }
const WireRecord<SlackDirect>& wire_record(std::type_identity<SlackDirect>) { return kDirect; }
const WireRecord<SlackProfile>& wire_record(std::type_identity<SlackProfile>) { return kProfile; }
const WireRecord<SlackUser>& wire_record(std::type_identity<SlackUser>) { return kUser; }
const WireRecord<SlackBotProfile>& wire_record(std::type_identity<SlackBotProfile>) { return kBotProfile; }
const WireRecord<SlackUserProfile>& wire_record(std::type_identity<SlackUserProfile>) { return kUserProfile; }
const WireRecord<SlackEdited>& wire_record(std::type_identity<SlackEdited>) { return kEdited; }
const WireRecord<SlackReaction>& wire_record(std::type_identity<SlackReaction>) { return kReaction; }
const WireRecord<SlackFile>& wire_record(std::type_identity<SlackFile>) { return kFile; }
const WireRecord<SlackMessage>& wire_record(std::type_identity<SlackMessage>) { return kMessage; }
const WireRecord<SlackTeam>& wire_record(std::type_identity<SlackTeam>) { return kTeam; }
const WireRecord<SlackUserGroup>& wire_record(std::type_identity<SlackUserGroup>) { return kUserGroup; }
const WireRecord<SlackSnapshot>& wire_record(std::type_identity<SlackSnapshot>) { return kSnapshot; }

// Channels, direct conversations, users and day files are lists at the top level, so the type
// asked for is a vector of records; the snapshot is a single record.
std::expected<std::vector<SlackChannel>, std::string> read_slack_channels(std::string_view bytes) {
  return read_slack_file<std::vector<SlackChannel>>(bytes);
}
std::expected<std::vector<SlackDirect>, std::string> read_slack_directs(std::string_view bytes) {
  return read_slack_file<std::vector<SlackDirect>>(bytes);
}
std::expected<std::vector<SlackUser>, std::string> read_slack_users(std::string_view bytes) {
  return read_slack_file<std::vector<SlackUser>>(bytes);
}
std::expected<std::vector<SlackMessage>, std::string> read_slack_day_file(std::string_view bytes) {
  return read_slack_file<std::vector<SlackMessage>>(bytes);
}
std::expected<SlackSnapshot, std::string> read_slack_snapshot(std::string_view bytes) {
  return read_slack_file<SlackSnapshot>(bytes);
}

}  // namespace venlox::import
