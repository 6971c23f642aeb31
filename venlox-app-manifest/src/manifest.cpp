// Reading manifests and grants by their declared records, and the channel-pattern comparisons.
#include "venlox/app_manifest/manifest.hpp"

#include <memory>

#include <unicode/ucasemap.h>

#include "venlox/text/utf8.hpp"
#include "declared_records.hpp"

namespace venlox::app_manifest {
namespace {

using namespace declared;

// Maps manifests and admin grants to and from JSON through constant tables, one record per struct,
// and compares channel names with patterns. The wire_kind_names and wire_record overloads hand out
// those tables by type, and the read and write functions work in terms of the struct types alone.
// Reading here settles structure only; the rules on names, hosts, commands and schedules are
// applied afterwards by parse_manifest. Channel names and patterns go through one normalisation,
// so a leading '#' and letter case make no difference to a match.
constexpr std::string_view kTriggerNames[] = {"messages", "mentions", "commands", "schedule", "requests", "webhook"};
// The position of a name is the numeric value of its enumerator, because kind_name indexes the
// array with it. Reordering or inserting here without the same change in the enum would print
// wrong names.
constexpr std::string_view kActionNames[] = {"post", "reply", "react", "edit_own", "delete_own", "transfer_history"};
constexpr std::string_view kEventNames[] = {"created", "edited"};

constexpr WireField<ReadScope> kReadScopeFields[] = {
    field<&ReadScope::channels>("channels", Absent::or_default),
    field<&ReadScope::history>("history", Absent::or_default),
    field<&ReadScope::events>("events", Absent::or_default),
};
// Refusing unknown keys turns a misspelt member into a read error instead of a silently ignored
// wish.
constexpr WireRecord<ReadScope> kReadScope{"struct ReadScope", kReadScopeFields, WireForms::object_or_array,
                                           UnknownKeys::refuse};

constexpr WireField<StateSpec> kStateSpecFields[] = {field<&StateSpec::quota>("quota", Absent::or_default)};
constexpr WireRecord<StateSpec> kStateSpec{"struct StateSpec", kStateSpecFields, WireForms::object_or_array,
                                           UnknownKeys::refuse};

constexpr WireField<CommandSpec> kCommandSpecFields[] = {
    field<&CommandSpec::name>("name"),
    field<&CommandSpec::description>("description"),
    field<&CommandSpec::arg_hint>("arg_hint"),
    field<&CommandSpec::request>("request", Absent::or_default),
};
constexpr WireRecord<CommandSpec> kCommandSpec{"struct CommandSpec", kCommandSpecFields, WireForms::object_or_array,
                                               UnknownKeys::refuse};

constexpr WireField<ScheduleSpec> kScheduleSpecFields[] = {
    field<&ScheduleSpec::name>("name"),
    field<&ScheduleSpec::every>("every"),
    field<&ScheduleSpec::offset>("offset", Absent::or_default),
};
constexpr WireRecord<ScheduleSpec> kScheduleSpec{"struct ScheduleSpec", kScheduleSpecFields,
                                                 WireForms::object_or_array, UnknownKeys::refuse};

constexpr WireField<Manifest> kManifestFields[] = {
    field<&Manifest::schema>("$schema"),
    field<&Manifest::name>("name"),
    field<&Manifest::version>("version"),
    field<&Manifest::description>("description", Absent::or_default),
    field<&Manifest::triggers>("triggers", Absent::or_default),
    field<&Manifest::read>("read", Absent::or_default),
    field<&Manifest::actions>("actions", Absent::or_default),
    field<&Manifest::state>("state", Absent::or_default),
    field<&Manifest::egress>("egress", Absent::or_default),
    field<&Manifest::commands>("commands", Absent::or_default),
    field<&Manifest::schedules>("schedules", Absent::or_default),
};
constexpr WireRecord<Manifest> kManifest{"struct Manifest", kManifestFields, WireForms::object_or_array,
                                         UnknownKeys::refuse};

constexpr WireField<ChannelGrant> kChannelGrantFields[] = {field<&ChannelGrant::id>("id"),
                                                           field<&ChannelGrant::name>("name")};
constexpr WireRecord<ChannelGrant> kChannelGrant{"struct ChannelGrant", kChannelGrantFields,
                                                 WireForms::object_or_array, UnknownKeys::refuse};

constexpr WireField<AdminGrants> kAdminGrantsFields[] = {
    field<&AdminGrants::channels>("channels", Absent::or_default),
    field<&AdminGrants::history>("history", Absent::or_default),
    field<&AdminGrants::events>("events", Absent::or_default),
    field<&AdminGrants::actions>("actions", Absent::or_default),
    field<&AdminGrants::egress>("egress", Absent::or_default),
};
constexpr WireRecord<AdminGrants> kAdminGrants{"struct AdminGrants", kAdminGrantsFields, WireForms::object_or_array,
                                               UnknownKeys::refuse};

}  // namespace

// Full Unicode lower-casing of the root locale: one character may become several, and a
// final sigma becomes ς.
std::string lower_full(std::string_view text) {
  // Plain ASCII takes a short path that never opens ICU: "Dev-Ops" becomes "dev-ops" by shifting A
  // to Z. One byte of 0x80 or more sends the whole text down the Unicode path.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out(text);
  if (ascii) {
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so the result does not vary with the
  // machine's language settings. The deleter closes the map on each way out.
  const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  // If ICU cannot open the map, the text comes back with its case unchanged, since out is still a
  // plain copy.
  if (U_FAILURE(status)) return out;
  // Lower-casing grows a text by at most three times (U+0130 and the like).
  out.assign(text.size() * 3 + 4, '\0');
  // ICU reads the status as well as writing it, so it starts afresh here and does not carry over a
  // warning from the open call.
  status = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
  // The buffer has been overwritten by now, so the fallback copies the original text again.
  if (U_FAILURE(status) || n < 0) return std::string(text);
  // n is the number of bytes written, and the zero padding beyond it must go or later comparisons
  // would fail. U+0130, for example, takes 2 bytes and becomes 3, "i" and a combining dot, out of
  // a buffer of 10.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// Steps by whole decoded characters, so white space of several bytes, such as U+3000, is found
// too.
bool holds_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (text::is_unicode_white_space(text::decode_utf8_at(text, i, length))) return true;
    i += length;
  }
  return false;
}

// Removes a single leading '#', so "##dev" becomes "#dev". Empty text is returned as it is.
std::string_view without_one_hash(std::string_view text) { return text.starts_with('#') ? text.substr(1) : text; }

}  // namespace

std::span<const std::string_view> wire_kind_names(std::type_identity<TriggerKind>) { return kTriggerNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<ActionKind>) { return kActionNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<EventKind>) { return kEventNames; }

// The value is used directly as an index, so it must be a declared enumerator.
std::string_view kind_name(TriggerKind kind) { return kTriggerNames[static_cast<std::size_t>(kind)]; }
std::string_view kind_name(ActionKind kind) { return kActionNames[static_cast<std::size_t>(kind)]; }
std::string_view kind_name(EventKind kind) { return kEventNames[static_cast<std::size_t>(kind)]; }

// The tag argument carries no data and only selects the overload. The records have static storage,
// so the returned references stay valid for the whole run.
const WireRecord<ReadScope>& wire_record(std::type_identity<ReadScope>) { return kReadScope; }
const WireRecord<StateSpec>& wire_record(std::type_identity<StateSpec>) { return kStateSpec; }
const WireRecord<CommandSpec>& wire_record(std::type_identity<CommandSpec>) { return kCommandSpec; }
const WireRecord<ScheduleSpec>& wire_record(std::type_identity<ScheduleSpec>) { return kScheduleSpec; }
const WireRecord<Manifest>& wire_record(std::type_identity<Manifest>) { return kManifest; }
const WireRecord<ChannelGrant>& wire_record(std::type_identity<ChannelGrant>) { return kChannelGrant; }
const WireRecord<AdminGrants>& wire_record(std::type_identity<AdminGrants>) { return kAdminGrants; }

std::expected<Manifest, api::JsonError> read_manifest_json(std::string_view document) {
  return api::read_wire_text<Manifest>(document);
}

// Turns the value into a document first, so that stored grants pass through the same record reader
// as any other input. The document is kept in a named local because its root is read on the next
// line.
std::expected<AdminGrants, api::JsonError> read_admin_grants(const api::ordered_json& value) {
  const api::JsonDoc doc = api::json_doc_from_value(value);
  return api::read_wire<AdminGrants>(doc.root());
}

// Writes the full record and then takes out the optional members that are unset. Other empty
// members, such as `egress`, are left as the writer produced them.
api::ordered_json manifest_to_json(const Manifest& manifest) {
  api::ordered_json out = api::to_wire_json(manifest);
  if (!manifest.schema) out.erase("$schema");
  if (manifest.commands.empty()) out.erase("commands");
  if (manifest.schedules.empty()) out.erase("schedules");
  // With no commands the body never runs, so the key erased above is not looked up again.
  for (std::size_t i = 0; i < manifest.commands.size(); ++i) {
    auto& command = out["commands"][i];
    if (!manifest.commands[i].arg_hint) command.erase("arg_hint");
    if (!manifest.commands[i].request) command.erase("request");
  }
  return out;
}

api::ordered_json admin_grants_to_json(const AdminGrants& grants) { return api::to_wire_json(grants); }

// Gives the form in which names are compared: "#General" and "general" both become "general". A
// lone "#", a name with white space and anything containing '*' give no value.
std::optional<std::string> normalize_channel_name(std::string_view text) {
  const std::string_view rest = without_one_hash(text);
  if (rest.empty() || holds_white_space(rest) || rest.find('*') != std::string_view::npos) return std::nullopt;
  return lower_full(rest);
}

bool channel_patterns_match(std::span<const std::string> patterns, std::string_view name) {
  const auto wanted = normalize_channel_name(name);
  // A name that cannot be normalised matches nothing, not even "*". Past this point wanted holds a
  // value, so a malformed pattern, which normalises to none, can never compare equal to it.
  if (!wanted) return false;
  for (const auto& pattern : patterns) {
    // The wildcard is compared as raw text, because normalize_channel_name refuses every '*'. Only
    // the exact pattern "*" is a wildcard; "dev*" matches no channel.
    if (pattern == "*") return true;
    if (normalize_channel_name(pattern) == wanted) return true;
  }
  return false;
}

// Gives the written form of a pattern: both "Dev" and "#Dev" become "#dev". It does not check the
// pattern, so text that normalize_channel_name refuses still gets a '#'.
std::string channel_pattern_text(std::string_view pattern) {
  if (pattern == "*") return "*";
  return "#" + lower_full(without_one_hash(pattern));
}

}  // namespace venlox::app_manifest
