/*
 * Says how a DeploymentDocument is read from and written to JSON: a constant table pairs wire
 * names with members, and wire_record hands that table out. The name, the identity key and the
 * storage origins pass through check functions that give a reason when they refuse. A refusal is
 * recorded on the reader at the place where the value starts, and reading goes on.
 */
#include "venlox/api/deployment_document.hpp"

#include <fmt/format.h>

#include "venlox/api/text_rules.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::api {

namespace {

constexpr std::size_t kServerNameMax = 64;

// Where a value starts in its text: a refusal of the value is told there.
std::uint32_t value_begin(const ValueReader& value) { return value.reader().doc().nodes[value.value().node()].begin; }

// The trimmed name, or the reason it is refused.
std::expected<std::string, std::string> check_server_name(std::string raw) {
  // A view into raw, which is a parameter and so outlives the copy made in the final return.
  const std::string_view name = text::trim_unicode_white_space(raw);
  if (name.empty()) return std::unexpected(std::string("a server name is empty"));
  std::size_t count = 0;
  bool forbidden = false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    const char32_t c = text::decode_utf8_at(name, i, len);
    // The limit counts code points, not bytes, so 64 two-byte letters pass. The scan goes on past
    // a forbidden character, so a name that is also too long is refused for its length.
    forbidden = forbidden || is_forbidden_display_char(c);
    i += len;
    ++count;
  }
  if (count > kServerNameMax) return std::unexpected(std::string("a server name is longer than 64 characters"));
  if (forbidden) return std::unexpected(std::string("a server name contains a character a display name may not"));
  return std::string(name);
}

std::expected<IdentityKey, std::string> check_identity_key(std::string raw) {
  auto parsed = parse_identity_key(std::move(raw));
  if (!parsed) return std::unexpected(fmt::format("invalid identity key: {}", parsed.error()));
  return std::move(*parsed);
}

std::optional<std::string> check_storage_origin(std::string_view entry) {
  const auto origin = origin_of(text::trim_unicode_white_space(entry));
  if (!origin) return std::string("not a URL with a scheme and a host");
  // Only the parse sees the trimmed text. The comparison uses the entry as given, so white space
  // around a valid origin is refused here.
  if (*origin != entry) return std::string("not an origin (scheme://host[:port], lowercase)");
  return std::nullopt;
}

// An optional text read through `Check`, which gives the value it stands for or why it is refused.
template <class T, auto Check>
void read_checked_text(const ValueReader& value, std::optional<T>& out) {
  // Cleared first, so null, a wrong type and a refused text all leave no value.
  out.reset();
  if (value.is_null()) return;
  std::string raw = value.get<std::string>();
  // JsonReader::fail keeps the smallest offset, so a second refusal told at the start of the value
  // could replace the type error.
  if (value.value().kind() != JsonKind::string) return;  // the type error is recorded already
  if (auto checked = Check(std::move(raw))) out = std::move(*checked);
  else value.reader().fail(std::move(checked.error()), value_begin(value));
}

void read_storage_origins(const ValueReader& value, std::vector<std::string>& out) {
  const auto items = value.array();
  for (std::size_t i = 0; items.ok() && i < items.size(); ++i) {
    std::string entry = items[i].get<std::string>();
    if (items[i].value().kind() != JsonKind::string) continue;
    if (auto refused = check_storage_origin(entry)) value.reader().fail(*refused, value_begin(items[i]));
    // A refused entry is kept too: the recorded failure marks the document as refused, not a
    // shorter list.
    out.push_back(std::move(entry));
  }
}

ordered_json write_identity_key(const std::optional<IdentityKey>& key) {
  return key ? ordered_json(key->text()) : ordered_json(nullptr);
}

using Document = DeploymentDocument;
// The name and the identity key share read_checked_text and differ in the Check given as template
// argument.
constexpr WireField<Document> kDocumentFields[] = {
    field<&Document::v>("v"),
    field<&Document::api_level>("api_level"),
    field_with_left_out_when_default<&Document::name, &read_checked_text<std::string, &check_server_name>,
                                     &write_wire_value<std::optional<std::string>>>("name"),
    field_left_out_when_default<&Document::livekit_url>("livekit_url"),
    field_with<&Document::storage_origins, &read_storage_origins, &write_wire_value<std::vector<std::string>>>(
        "storage_origins", Absent::or_default),
    field_left_out_when_default<&Document::transparency_url>("transparency_url"),
    field_with_left_out_when_default<&Document::identity_key, &read_checked_text<IdentityKey, &check_identity_key>,
                                     &write_identity_key>("identity_key"),
};
constexpr WireRecord<Document> kDocument{"struct Deployment", kDocumentFields};

}  // namespace

const WireRecord<DeploymentDocument>& wire_record(std::type_identity<DeploymentDocument>) { return kDocument; }

}  // namespace venlox::api
