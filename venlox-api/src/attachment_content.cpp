/*
 * Reads and writes attachment content along two separate paths. Constant field tables, handed out
 * by the wire_record overloads, declare how each struct maps to a JSON object. The other path
 * takes a JSON tree already parsed: content_parts splits the root object, and
 * attachment_entry_as_written turns one element into an entry, keeping the values that fit and
 * dropping the rest. Both look keys up through last_member, so they agree on repeated keys.
 */
#include "venlox/api/attachment_content.hpp"

#include "venlox/api/wire_record_partial.hpp"

namespace venlox::api {

namespace {

constexpr const AttachmentKeys& kKeys = kAttachmentKeys;

// For the optional members the default is an empty optional, so a present zero or empty string is
// still written: a width holding 0 goes out, an unset one does not. `sensitive` is a plain bool,
// so false is left out.
constexpr WireField<AttachmentEntry> kEntryFields[] = {
    field_left_out_when_default<&AttachmentEntry::key>(kKeys.key),
    field_left_out_when_default<&AttachmentEntry::url>(kKeys.url),
    field_left_out_when_default<&AttachmentEntry::name>(kKeys.name),
    field_left_out_when_default<&AttachmentEntry::content_type>(kKeys.content_type),
    field_left_out_when_default<&AttachmentEntry::size>(kKeys.size),
    field_left_out_when_default<&AttachmentEntry::hash>(kKeys.hash),
    field_left_out_when_default<&AttachmentEntry::scheme_version>(kKeys.scheme_version),
    field_left_out_when_default<&AttachmentEntry::key_version>(kKeys.key_version),
    field_left_out_when_default<&AttachmentEntry::sha>(kKeys.sha),
    field_left_out_when_default<&AttachmentEntry::blurhash>(kKeys.blurhash),
    field_left_out_when_default<&AttachmentEntry::width>(kKeys.width),
    field_left_out_when_default<&AttachmentEntry::height>(kKeys.height),
    field_left_out_when_default<&AttachmentEntry::sensitive>(kKeys.sensitive),
    field_left_out_when_default<&AttachmentEntry::poster>(kKeys.poster)};
constexpr WireRecord<AttachmentEntry> kEntry{"struct AttachmentEntry", kEntryFields, WireForms::object};

constexpr WireField<AttachmentContent> kContentFields[] = {
    field<&AttachmentContent::attachments>(kContentKeys.attachments),
    field_left_out_when_default<&AttachmentContent::text>(kContentKeys.text)};
constexpr WireRecord<AttachmentContent> kContent{"struct AttachmentContent", kContentFields, WireForms::object};

// The value read as a T, or none when it is not one.
template <class T>
std::optional<T> value_as(const std::optional<JsonValue>& value) {
  // An absent value and one of the wrong type both end as none; callers cannot tell them apart.
  if (!value) return std::nullopt;
  JsonReader reader(value->doc());
  T out = ValueReader(reader, value->node()).get<T>();
  // get hands back a T even when the read failed, so `out` counts only once finish reports no
  // error.
  if (reader.finish()) return std::nullopt;
  return out;
}

}  // namespace

// The argument carries only a type, which picks the overload. The reference is to a
// namespace-scope constant, so it stays valid after the call.
const WireRecord<AttachmentEntry>& wire_record(std::type_identity<AttachmentEntry>) { return kEntry; }
const WireRecord<AttachmentContent>& wire_record(std::type_identity<AttachmentContent>) { return kContent; }

// The last of repeated keys wins, hence no early exit: {"size":1,"size":2} yields 2. The choice
// ignores the value's type, so with {"size":1,"size":"x"} value_as gets "x" and the size is none,
// not 1. Callers check first that the value is an object.
std::optional<JsonValue> last_member(const JsonValue& object, std::string_view key) {
  std::optional<JsonValue> found;
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == key) found = object.entry(i);
  return found;
}

// None means the root is not an object. A missing key only leaves its part empty, and the kind of
// each part is not checked here.
std::optional<ContentParts> content_parts(const JsonValue& root) {
  if (root.kind() != JsonKind::object) return std::nullopt;
  return ContentParts{.attachments = last_member(root, kContentKeys.attachments),
                      .text = last_member(root, kContentKeys.text)};
}

// A bad value costs only its own member: {"name":"a","width":"x"} keeps the name and leaves the
// width empty. For `sensitive`, absent, mistyped and false all become false.
std::optional<AttachmentEntry> attachment_entry_as_written(const JsonValue& element) {
  if (element.kind() != JsonKind::object) return std::nullopt;
  const auto at = [&](std::string_view key) { return last_member(element, key); };
  return AttachmentEntry{.key = value_as<std::string>(at(kKeys.key)),
                         .url = value_as<std::string>(at(kKeys.url)),
                         .name = value_as<std::string>(at(kKeys.name)),
                         .content_type = value_as<std::string>(at(kKeys.content_type)),
                         .size = value_as<std::uint64_t>(at(kKeys.size)),
                         .hash = value_as<std::string>(at(kKeys.hash)),
                         .scheme_version = value_as<std::uint64_t>(at(kKeys.scheme_version)),
                         .key_version = value_as<std::int64_t>(at(kKeys.key_version)),
                         .sha = value_as<std::string>(at(kKeys.sha)),
                         .blurhash = value_as<std::string>(at(kKeys.blurhash)),
                         .width = value_as<std::uint32_t>(at(kKeys.width)),
                         .height = value_as<std::uint32_t>(at(kKeys.height)),
                         .sensitive = value_as<bool>(at(kKeys.sensitive)).value_or(false),
                         .poster = value_as<std::string>(at(kKeys.poster))};
}

}  // namespace venlox::api
