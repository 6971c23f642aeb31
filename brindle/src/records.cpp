/*
 * Moves build records and account-key leaves between structs and JSON. Constant tables pair wire
 * names with struct members, and the wire_record and wire_kind_names overloads hand those tables
 * to the shared JSON code. Reading goes from raw bytes through read_record to a struct or an error
 * text; writing turns an account-key leaf into JSON bytes and then into a log entry. Both
 * directions take layer names from the same array.
 */
#include "brindle/records.hpp"

namespace brindle {
namespace {

namespace api = venlox::api;

// A name's position is the numeric value of its Layer: read_layer casts the index straight to the
// enum and layer_wire_name indexes back. Reordering one without the other would silently swap
// layers.
constexpr std::string_view kLayerNames[] = {"payload", "signed", "exe"};

void read_layer(const api::ValueReader& value, Layer& out) { out = static_cast<Layer>(value.variant(kLayerNames)); }
api::ordered_json write_layer(const Layer& layer) { return std::string(layer_wire_name(layer)); }

// Order matters as well as names, since the array form is matched by position:
// ["1","2","3","img",0] gives rustc 1, node 2, pnpm 3, runner_image img and source_date_epoch 0.
constexpr api::WireField<Toolchain> kToolchainFields[] = {
    api::field<&Toolchain::rustc>("rustc"),
    api::field<&Toolchain::node>("node"),
    api::field<&Toolchain::pnpm>("pnpm"),
    api::field<&Toolchain::runner_image>("runner_image"),
    api::field<&Toolchain::source_date_epoch>("source_date_epoch"),
};
constexpr api::WireRecord<Toolchain> kToolchain{"struct Toolchain", kToolchainFields, api::WireForms::object_or_array};

constexpr api::WireField<BinaryRecord> kBinaryFields[] = {
    api::field<&BinaryRecord::release_tag>("release_tag"),
    api::field<&BinaryRecord::commit>("commit"),
    api::field<&BinaryRecord::platform>("platform"),
    api::field<&BinaryRecord::arch>("arch"),
    api::field<&BinaryRecord::bundle>("bundle"),
    api::field<&BinaryRecord::artifact_name>("artifact_name"),
    api::field_with<&BinaryRecord::layer, &read_layer, &write_layer>("layer"),
    api::field<&BinaryRecord::payload_sha256>("payload_sha256"),
    api::field<&BinaryRecord::artifact_sha256>("artifact_sha256"),
    api::field<&BinaryRecord::toolchain>("toolchain"),
    api::field<&BinaryRecord::provenance_uri>("provenance_uri"),
};
constexpr api::WireRecord<BinaryRecord> kBinary{"struct BinaryRecord", kBinaryFields, api::WireForms::object_or_array};

template <class R>
std::expected<R, std::string> read_record(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto record = api::read_wire_text<R>(text);
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

}  // namespace

std::string_view layer_display_name(Layer layer) {
  switch (layer) {
    case Layer::Payload: return "Payload";
    case Layer::Signed: return "Signed";
    case Layer::Exe: return "Exe";
  }
  return "Payload";
}

std::string_view layer_wire_name(Layer layer) {
  // A value past the end of the table is written as payload rather than read out of bounds.
  const auto at = static_cast<std::size_t>(layer);
  return at < std::size(kLayerNames) ? kLayerNames[at] : kLayerNames[0];
}

std::span<const std::string_view> wire_kind_names(std::type_identity<Layer>) { return kLayerNames; }

// The tag argument picks the overload by type alone, and it makes brindle an associated namespace,
// so an unqualified call from another namespace can find it.
const api::WireRecord<Toolchain>& wire_record(std::type_identity<Toolchain>) { return kToolchain; }
const api::WireRecord<BinaryRecord>& wire_record(std::type_identity<BinaryRecord>) { return kBinary; }

std::expected<AccountKeyLeaf, std::string> read_account_key_leaf(std::span<const std::uint8_t> data) {
  return read_record<AccountKeyLeaf>(data);
}

std::expected<BinaryRecord, std::string> read_binary_record(std::span<const std::uint8_t> data) {
  return read_record<BinaryRecord>(data);
}

Bytes account_key_leaf_data(const AccountKeyLeaf& leaf) {
  // Every value here is a text or an integer, which the compact writer always writes.
  const std::string text = api::to_json_text(api::to_wire_json(leaf)).value_or(std::string());
  return Bytes(text.begin(), text.end());
}

Entry account_key_entry(const AccountKeyLeaf& leaf) {
  return Entry{std::string(kAccountKeyTenant), account_key_leaf_data(leaf)};
}

}  // namespace brindle
