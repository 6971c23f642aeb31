/*
 * Describes the transparency log's records as constant field tables, each wrapped in a record that
 * a wire_record overload returns for its type_identity tag. LogEntry is the special case: its
 * bytes travel as hexadecimal text, so its data field names a reader and a writer of its own.
 * Every record is declared with WireForms::object_or_array.
 */
#include "venlox/api/transparency_log_records.hpp"

#include "venlox/api/codec.hpp"

namespace venlox::api {

namespace {

// The entry's bytes from their hexadecimal text; a refusal is told at the text's end.
void read_hex_data(const ValueReader& value, std::vector<std::uint8_t>& out) {
  // A value of another type does not end the function here, so its kind is tested next, before the
  // text is decoded.
  const auto text = value.get<std::string>();
  if (value.value().kind() != JsonKind::string) return;  // the type error is recorded already
  auto bytes = hex_decode_located(text);
  if (!bytes) {
    JsonReader& reader = value.reader();
    // Passes on the decoder's own message, placed at the end offset of this value's node.
    reader.fail(bytes.error().text(), reader.doc().nodes[value.value().node()].end);
    return;
  }
  // Reached only once the whole text has decoded, so a refused value leaves out as it was.
  out = std::move(*bytes);
}
// Counterpart of read_hex_data. Both are template arguments of the data field below, so they must
// be declared before that table.
ordered_json write_hex_data(const std::vector<std::uint8_t>& data) { return hex_encode(data); }

// The verifier's messages name the records as it always has ("expected struct Sth").
constexpr WireField<LogEntry> kEntryFields[] = {
    field<&LogEntry::tenant>("tenant"),
    field_with<&LogEntry::data, &read_hex_data, &write_hex_data>("data"),
};
constexpr WireRecord<LogEntry> kEntry{"struct Entry", kEntryFields, WireForms::object_or_array};

constexpr WireField<SignedTreeHead> kHeadFields[] = {
    field<&SignedTreeHead::tree_size>("tree_size"), field<&SignedTreeHead::root_hash>("root_hash"),
    field<&SignedTreeHead::timestamp>("timestamp"), field<&SignedTreeHead::signature>("signature"),
    field<&SignedTreeHead::key_id>("key_id")};
// The quoted name is separate from the C++ type, so renaming SignedTreeHead leaves the message
// text as it is.
constexpr WireRecord<SignedTreeHead> kHead{"struct Sth", kHeadFields, WireForms::object_or_array};

constexpr WireField<InclusionProof> kProofFields[] = {field<&InclusionProof::leaf_index>("leaf_index"),
                                                      field<&InclusionProof::tree_size>("tree_size"),
                                                      field<&InclusionProof::audit_path>("audit_path")};
constexpr WireRecord<InclusionProof> kProof{"struct InclusionProof", kProofFields, WireForms::object_or_array};

constexpr WireField<LogPublicKey> kKeyFields[] = {
    field<&LogPublicKey::key_id>("key_id"), field<&LogPublicKey::algorithm>("algorithm"),
    field<&LogPublicKey::public_key>("public_key"), field<&LogPublicKey::not_after>("not_after")};
constexpr WireRecord<LogPublicKey> kKey{"struct PublicKeyEntry", kKeyFields, WireForms::object_or_array};

// keys is the only field in these tables marked Absent::or_default; public_key beside it is a
// plain field.
constexpr WireField<LogPublicKeyDoc> kKeyDocFields[] = {field<&LogPublicKeyDoc::public_key>("public_key"),
                                                        field<&LogPublicKeyDoc::keys>("keys", Absent::or_default)};
constexpr WireRecord<LogPublicKeyDoc> kKeyDoc{"struct PublicKeyDoc", kKeyDocFields, WireForms::object_or_array};

// The key here is not_after_ms, while LogPublicKey above uses not_after; the two are not
// interchangeable.
constexpr WireField<KeySetSigner> kSignerFields[] = {
    field<&KeySetSigner::key_id>("key_id"), field<&KeySetSigner::public_key>("public_key"),
    field<&KeySetSigner::trees>("trees"), field<&KeySetSigner::not_after_ms>("not_after_ms")};
constexpr WireRecord<KeySetSigner> kSigner{"struct SignerEntry", kSignerFields, WireForms::object_or_array};

// The quoted strings are the JSON keys: renaming a member leaves the wire text unchanged, while
// editing a string changes it.
constexpr WireField<KeySetStatement> kKeySetFields[] = {
    field<&KeySetStatement::format_version>("format_version"), field<&KeySetStatement::issued_at_ms>("issued_at_ms"),
    field<&KeySetStatement::not_after_ms>("not_after_ms"),     field<&KeySetStatement::signers>("signers"),
    field<&KeySetStatement::signature>("signature"),           field<&KeySetStatement::root_key_id>("root_key_id")};
constexpr WireRecord<KeySetStatement> kKeySet{"struct KeySetStatement", kKeySetFields, WireForms::object_or_array};

constexpr WireField<AccountKeyLeaf> kLeafFields[] = {
    field<&AccountKeyLeaf::user_id>("user_id"), field<&AccountKeyLeaf::identity_version>("identity_version"),
    field<&AccountKeyLeaf::account_id_pub>("account_id_pub"), field<&AccountKeyLeaf::seq>("seq")};
constexpr WireRecord<AccountKeyLeaf> kLeaf{"struct AccountKeyLeaf", kLeafFields, WireForms::object_or_array};
}  // namespace

// The tag argument is unnamed because it carries no data and only selects the overload. The
// records are namespace constants, so the references stay valid for the life of the program.
const WireRecord<LogEntry>& wire_record(std::type_identity<LogEntry>) { return kEntry; }
const WireRecord<SignedTreeHead>& wire_record(std::type_identity<SignedTreeHead>) { return kHead; }
const WireRecord<InclusionProof>& wire_record(std::type_identity<InclusionProof>) { return kProof; }
const WireRecord<LogPublicKey>& wire_record(std::type_identity<LogPublicKey>) { return kKey; }
const WireRecord<LogPublicKeyDoc>& wire_record(std::type_identity<LogPublicKeyDoc>) { return kKeyDoc; }
const WireRecord<KeySetSigner>& wire_record(std::type_identity<KeySetSigner>) { return kSigner; }
const WireRecord<KeySetStatement>& wire_record(std::type_identity<KeySetStatement>) { return kKeySet; }
const WireRecord<AccountKeyLeaf>& wire_record(std::type_identity<AccountKeyLeaf>) { return kLeaf; }

}  // namespace venlox::api
