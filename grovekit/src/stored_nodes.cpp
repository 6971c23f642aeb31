/*
 * Converts group contexts, tree nodes, credentials and extensions between their in-memory structs
 * and a stored JSON form. Writers stream into a JsonOut and return nothing, while readers pull
 * from a JsonIn and return a JsonResult; larger values are built by calling the functions of their
 * parts. Constant tables of variant and field names drive the readers, which get back an index
 * into a table, so table order must agree with the code that interprets the index. Extensions take
 * a detour: their bytes are decoded into a StoredExtension before writing and encoded again after
 * reading. The text functions at the end run the same walkers over a whole document.
 */
#include "stored_nodes.hpp"

#include <array>

#include <fmt/format.h>

namespace grovekit {

namespace {

using enum VariantKind;

// Lists the suites that have a stored name; a suite absent here cannot be written or read by name.
// The position is also the variant index, because suite_variants is built from this array. Keep
// the count in the type equal to the number of entries: with too few initializers the remaining
// slots would silently become suites with value zero.
constexpr std::array<Ciphersuite, 17> kSuiteOrder = {
    Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519,
    Ciphersuite::MLS_128_DHKEMP256_AES128GCM_SHA256_P256,
    Ciphersuite::MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519,
    Ciphersuite::MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448,
    Ciphersuite::MLS_256_DHKEMP521_AES256GCM_SHA512_P521,
    Ciphersuite::MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448,
    Ciphersuite::MLS_256_DHKEMP384_AES256GCM_SHA384_P384,
    Ciphersuite::MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519,
    Ciphersuite::MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87,
    Ciphersuite::MLS_128_MLKEM768X25519_AES128GCM_SHA256_Ed25519,
    Ciphersuite::MLS_128_MLKEM768X25519_AES256GCM_SHA384_Ed25519,
    Ciphersuite::MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519,
    Ciphersuite::MLS_128_MLKEM768_AES256GCM_SHA384_P256,
    Ciphersuite::MLS_192_MLKEM1024_AES256GCM_SHA384_P384,
    Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44,
    Ciphersuite::MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65,
    Ciphersuite::MLS_256_MLKEM1024_AES256GCM_SHA384_MLDSA87,
};

// Builds the name table on first call and keeps it for the life of the program; the language makes
// this initialisation thread-safe. Entry i describes kSuiteOrder[i], so an index found in one is
// valid in the other.
const std::vector<VariantShape>& suite_variants() {
  static const std::vector<VariantShape> v = [] {
    std::vector<VariantShape> out;
    for (Ciphersuite s : kSuiteOrder) out.push_back({ciphersuite_name(s), Unit});
    return out;
  }();
  return v;
}

// In the variant tables, Unit marks a variant stored as a bare string and Newtype one stored as an
// object with a single key. Version 1.0 is thus "Mls10", while code 7 would be {"Other":7}.
constexpr VariantShape kVersionVariants[] = {{"Mls10", Unit}, {"Other", Newtype}};
// The plain names must match kExtensionTypeCodes one for one and in order, with Grease and the
// catch-all as the last two entries, because write_type_code and read_type_code compute those
// positions from the number of codes. The same holds for the proposal and credential tables.
constexpr VariantShape kExtensionTypeVariants[] = {
    {"ApplicationId", Unit}, {"RatchetTree", Unit}, {"RequiredCapabilities", Unit}, {"ExternalPub", Unit},
    {"ExternalSenders", Unit}, {"LastResort", Unit}, {"Grease", Newtype}, {"Unknown", Newtype}};
constexpr VariantShape kProposalTypeVariants[] = {
    {"Add", Unit},          {"Update", Unit},       {"Remove", Unit},
    {"PreSharedKey", Unit}, {"Reinit", Unit},       {"ExternalInit", Unit},
    {"GroupContextExtensions", Unit}, {"SelfRemove", Unit}, {"Grease", Newtype}, {"Custom", Newtype}};
constexpr VariantShape kCredentialTypeVariants[] = {{"Basic", Unit}, {"X509", Unit}, {"Grease", Newtype}, {"Other", Newtype}};

// read_leaf_node_source_json turns these positions into LeafNodeSourceType values by hand, so a
// reordering here has to be repeated there.
constexpr VariantShape kSourceVariants[] = {{"KeyPackage", Newtype}, {"Update", Unit}, {"Commit", Newtype}};
constexpr VariantShape kTreeNodeVariants[] = {{"LeafNode", Newtype}, {"ParentNode", Newtype}};
// Must follow the order of StoredExtension::Kind: write_extension_json indexes this table by kind,
// and read_extension_json casts the index back to a kind. LastResort is Newtype here but Unit
// among the extension types, since an extension stores its empty data as {"LastResort":{}} and a
// type code is just the name.
constexpr VariantShape kExtensionVariants[] = {{"ApplicationId", Newtype},   {"RatchetTree", Newtype},
                                              {"RequiredCapabilities", Newtype}, {"ExternalPub", Newtype},
                                              {"ExternalSenders", Newtype}, {"LastResort", Newtype},
                                              {"Unknown", Tuple}};

// The position of a name in a field table is the index that read_record hands to its callback.
// Here "epoch" is at 3, so case 3 in read_group_context_json reads the epoch. Inserting or moving
// a name shifts the cases after it, and the matching writer spells out the same keys itself.
constexpr FieldShape kGroupContextFields[] = {{"protocol_version"}, {"ciphersuite"}, {"group_id"},
                                             {"epoch"}, {"tree_hash"}, {"confirmed_transcript_hash"},
                                             {"extensions"}};
constexpr FieldShape kCapabilitiesFields[] = {{"versions"}, {"ciphersuites"}, {"extensions"}, {"proposals"},
                                             {"credentials"}};
constexpr FieldShape kCredentialFields[] = {{"credential_type"}, {"serialized_credential_content"}};
constexpr FieldShape kLifetimeFields[] = {{"not_before"}, {"not_after"}};
constexpr FieldShape kParentNodeFields[] = {{"encryption_key"}, {"parent_hash"}, {"unmerged_leaves"}};
constexpr FieldShape kListFields[] = {{"list"}};
constexpr FieldShape kLeafNodeFields[] = {{"payload"}, {"signature"}};
constexpr FieldShape kPayloadFields[] = {{"encryption_key"}, {"signature_key"}, {"credential"},
                                        {"capabilities"},   {"leaf_node_source"}, {"extensions"}};
constexpr FieldShape kUniqueFields[] = {{"unique"}};
constexpr FieldShape kKeyIdFields[] = {{"key_id"}};
constexpr FieldShape kRatchetTreeFields[] = {{"ratchet_tree"}};
constexpr FieldShape kRequiredCapabilitiesFields[] = {{"extension_types"}, {"proposal_types"}, {"credential_types"}};
constexpr FieldShape kExternalPubFields[] = {{"external_pub"}};
constexpr FieldShape kExternalSenderFields[] = {{"signature_key"}, {"credential"}};

// A type-code enumeration: its named codes, then Grease and the catch-all variant.
template <class T>
void write_type_code(JsonOut& out, T t, std::span<const VariantShape> variants, std::span<const std::uint16_t> codes) {
  // Named codes are tried first, so a listed code is written as its bare name and never reaches
  // the numbered variants.
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == t.code) {
      out.string(variants[i].name);
      return;
    }
  // The two numbered variants sit right after the named ones. The credential table has two plain
  // names, so an unlisted code goes to index 2, Grease, if is_grease accepts it, and otherwise to
  // index 3, Other. The number is written in both cases, which keeps the code recoverable.
  const std::size_t numbered = is_grease(t.code) ? codes.size() : codes.size() + 1;
  out.begin_object().key(variants[numbered].name).number(t.code).end_object();
}

// Reverses write_type_code. A named variant gives its code by position, and a numbered one gives
// the number read by the callback. Grease and the catch-all are treated alike: the number is taken
// as it stands, and the next write chooses between the two names afresh from the code.
template <class T>
JsonResult<T> read_type_code(JsonIn& in, std::span<const VariantShape> variants, std::span<const std::uint16_t> codes) {
  std::uint16_t number = 0;
  GK_TRY(i, read_enum(in, variants, [&](std::size_t) { return assign_to(number, read_u16(in)); }));
  return T{i < codes.size() ? codes[i] : number};
}

// Emits the items in vector order; an empty vector becomes an empty array, not null.
template <class T, class W>
void write_list(JsonOut& out, const std::vector<T>& items, W&& write_one) {
  out.begin_array();
  for (const auto& item : items) write_one(out, item);
  out.end_array();
}

// Decodes the data of a named extension by its structure.
template <class T, class F>
std::optional<T> decode_data(const Bytes& data, F&& read) {
  // Discards the decoding error on purpose: the caller needs to know only whether the data has the
  // expected structure, since it falls back to the Unknown form when it has not.
  auto v = decode_exact_with(data, read);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Reads the three type lists of a required-capabilities extension. The callback's last return
// stands for index 2, so a fourth field would need its own test before it.
JsonResult<RequiredCapabilitiesExtension> read_required_capabilities_json(JsonIn& in) {
  RequiredCapabilitiesExtension rc;
  GK_CHECK(read_record(in, RecordShape{"RequiredCapabilitiesExtension", kRequiredCapabilitiesFields},
                       [&](std::size_t i) -> JsonResult<void> {
                         if (i == 0) return assign_to(rc.extension_types, read_vector_of<ExtensionType>(in, read_extension_type_json));
                         if (i == 1) return assign_to(rc.proposal_types, read_vector_of<ProposalType>(in, read_proposal_type_json));
                         return assign_to(rc.credential_types, read_vector_of<CredentialType>(in, read_credential_type_json));
                       }));
  return rc;
}

JsonResult<ExternalSender> read_external_sender_json(JsonIn& in) {
  ExternalSender s;
  GK_CHECK(read_record(in, RecordShape{"ExternalSender", kExternalSenderFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(s.signature_key, read_wrapped_vl_bytes(in, "SignaturePublicKey", "value"));
    return assign_to(s.credential, read_credential_json(in));
  }));
  return s;
}

// Shared by the two places a leaf is read, which differ only in the record name given to
// read_record: "LeafNode" for a leaf on its own and "LeafNodeIn" for one inside a node list. The
// fields are the same, and both match what write_leaf_node_json produces.
JsonResult<LeafNode> read_leaf_node_named(JsonIn& in, std::string_view record) {
  LeafNode leaf;
  GK_CHECK(read_record(in, RecordShape{record, kLeafNodeFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(leaf.payload, read_leaf_node_payload_json(in));
    return assign_to(leaf.signature, read_wrapped_vl_bytes(in, "Signature", "value"));
  }));
  return leaf;
}

}  // namespace

std::span<const Ciphersuite> stored_ciphersuite_order() { return kSuiteOrder; }
std::string_view stored_ciphersuite_name(Ciphersuite suite) {
  for (Ciphersuite s : kSuiteOrder)
    if (s == suite) return ciphersuite_name(s);
  // A suite outside kSuiteOrder yields an empty view, which write_ciphersuite_json tests for to
  // report a failure.
  return {};
}

// Looks up a plain name, without any JSON around it, by a linear scan with exact comparison. An
// unmatched name returns an error built from that name and the full variant list.
JsonResult<Ciphersuite> ciphersuite_from_name(std::string_view name) {
  const auto& variants = suite_variants();
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i].name == name) return kSuiteOrder[i];
  return std::unexpected(unknown_variant(name, variants));
}

void write_protocol_version_json(JsonOut& out, ProtocolVersion v) {
  if (v.is_mls10())
    out.string("Mls10");
  else
    out.begin_object().key("Other").number(v.code).end_object();
}

JsonResult<ProtocolVersion> read_protocol_version_json(JsonIn& in) {
  // Starts as MLS 1.0 because "Mls10" carries no number to read; only the Other variant overwrites
  // it.
  std::uint16_t code = ProtocolVersion::kMls10;
  GK_CHECK(read_enum(in, kVersionVariants, [&](std::size_t) { return assign_to(code, read_u16(in)); }));
  return ProtocolVersion{code};
}

void write_ciphersuite_json(JsonOut& out, Ciphersuite suite) {
  const std::string_view name = stored_ciphersuite_name(suite);
  // Writers have no return value, so the failure is recorded on the output object. The message
  // carries the numeric suite, as there is no name to show.
  if (name.empty()) out.fail(fmt::format("cipher suite {} has no stored name", static_cast<std::uint16_t>(suite)));
  out.string(name);
}

JsonResult<Ciphersuite> read_ciphersuite_json(JsonIn& in) {
  // No payload callback is needed because every suite variant is Unit. The index is valid for
  // kSuiteOrder since the variants were built from it.
  GK_TRY(i, read_enum(in, suite_variants(), {}));
  return kSuiteOrder[i];
}

// Group ids and MACs are stored as an object with one byte field, "value" for the first and
// "mac_value" for the second. The key in each writer must equal the field name in its reader; the
// record name, such as "GroupId", appears on the reading side only.
void write_group_id_json(JsonOut& out, ByteView group_id) { write_wrapped_vl_bytes(out, "value", group_id); }
JsonResult<Bytes> read_group_id_json(JsonIn& in) { return read_wrapped_vl_bytes(in, "GroupId", "value"); }
void write_mac_json(JsonOut& out, ByteView mac) { write_wrapped_vl_bytes(out, "mac_value", mac); }
JsonResult<Bytes> read_mac_json(JsonIn& in) { return read_wrapped_vl_bytes(in, "Mac", "mac_value"); }

// Keys go out in the order of kGroupContextFields. The suite is written by name here, so a context
// whose suite is not in kSuiteOrder fails to serialise.
void write_group_context_json(JsonOut& out, const GroupContext& gc) {
  out.begin_object();
  out.key("protocol_version");
  write_protocol_version_json(out, gc.version);
  out.key("ciphersuite");
  write_ciphersuite_json(out, gc.cipher_suite);
  out.key("group_id");
  write_group_id_json(out, gc.group_id);
  out.key("epoch").number(gc.epoch);
  out.key("tree_hash").vl_bytes(gc.tree_hash);
  out.key("confirmed_transcript_hash").vl_bytes(gc.confirmed_transcript_hash);
  out.key("extensions");
  write_extensions_json(out, gc.extensions);
  out.end_object();
}

JsonResult<GroupContext> read_group_context_json(JsonIn& in) {
  GroupContext gc;
  // The first field that fails ends the read through GK_CHECK, and the partly filled local context
  // is dropped instead of being returned.
  GK_CHECK(read_record(in, RecordShape{"GroupContext", kGroupContextFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(gc.version, read_protocol_version_json(in));
      case 1: return assign_to(gc.cipher_suite, read_ciphersuite_json(in));
      case 2: return assign_to(gc.group_id, read_group_id_json(in));
      case 3: return assign_to(gc.epoch, read_u64(in));
      case 4: return assign_to(gc.tree_hash, read_vl_bytes(in));
      case 5: return assign_to(gc.confirmed_transcript_hash, read_vl_bytes(in));
      default: return assign_to(gc.extensions, read_extensions_json(in));
    }
  }));
  return gc;
}

void write_extension_type_json(JsonOut& out, ExtensionType t) {
  write_type_code(out, t, kExtensionTypeVariants, kExtensionTypeCodes);
}
void write_proposal_type_json(JsonOut& out, ProposalType t) {
  write_type_code(out, t, kProposalTypeVariants, kProposalTypeCodes);
}
void write_credential_type_json(JsonOut& out, CredentialType t) {
  write_type_code(out, t, kCredentialTypeVariants, kCredentialTypeCodes);
}
JsonResult<ExtensionType> read_extension_type_json(JsonIn& in) {
  return read_type_code<ExtensionType>(in, kExtensionTypeVariants, kExtensionTypeCodes);
}
JsonResult<ProposalType> read_proposal_type_json(JsonIn& in) {
  return read_type_code<ProposalType>(in, kProposalTypeVariants, kProposalTypeCodes);
}
JsonResult<CredentialType> read_credential_type_json(JsonIn& in) {
  return read_type_code<CredentialType>(in, kCredentialTypeVariants, kCredentialTypeCodes);
}

void write_capabilities_json(JsonOut& out, const Capabilities& c) {
  out.begin_object();
  out.key("versions");
  write_list(out, c.versions, write_protocol_version_json);
  out.key("ciphersuites");
  // Suites are stored here as plain numbers, unlike the named suite in a group context. A
  // capabilities list can therefore hold codes that kSuiteOrder does not know, and they survive a
  // round trip; the reader takes them back with read_u16.
  write_list(out, c.ciphersuites, [](JsonOut& o, std::uint16_t s) { o.number(s); });
  out.key("extensions");
  write_list(out, c.extensions, write_extension_type_json);
  out.key("proposals");
  write_list(out, c.proposals, write_proposal_type_json);
  out.key("credentials");
  write_list(out, c.credentials, write_credential_type_json);
  out.end_object();
}

JsonResult<Capabilities> read_capabilities_json(JsonIn& in) {
  Capabilities c;
  GK_CHECK(read_record(in, RecordShape{"Capabilities", kCapabilitiesFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(c.versions, read_vector_of<ProtocolVersion>(in, read_protocol_version_json));
      case 1: return assign_to(c.ciphersuites, read_vector_of<std::uint16_t>(in, read_u16));
      case 2: return assign_to(c.extensions, read_vector_of<ExtensionType>(in, read_extension_type_json));
      case 3: return assign_to(c.proposals, read_vector_of<ProposalType>(in, read_proposal_type_json));
      default: return assign_to(c.credentials, read_vector_of<CredentialType>(in, read_credential_type_json));
    }
  }));
  return c;
}

// The content stays an uninterpreted byte string whatever the credential type is, so a credential
// with an unlisted type can be stored as well.
void write_credential_json(JsonOut& out, const Credential& c) {
  out.begin_object();
  out.key("credential_type");
  write_credential_type_json(out, c.credential_type);
  out.key("serialized_credential_content").vl_bytes(c.serialized_credential_content);
  out.end_object();
}

JsonResult<Credential> read_credential_json(JsonIn& in) {
  Credential c;
  GK_CHECK(read_record(in, RecordShape{"Credential", kCredentialFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(c.credential_type, read_credential_type_json(in));
    return assign_to(c.serialized_credential_content, read_vl_bytes(in));
  }));
  return c;
}

void write_lifetime_json(JsonOut& out, const Lifetime& l) {
  out.begin_object().key("not_before").number(l.not_before).key("not_after").number(l.not_after).end_object();
}

JsonResult<Lifetime> read_lifetime_json(JsonIn& in) {
  Lifetime l;
  GK_CHECK(read_record(in, RecordShape{"Lifetime", kLifetimeFields}, [&](std::size_t i) {
    // The two fields share one reader, and the index only picks the target. No check is made here
    // that not_before precedes not_after.
    return assign_to(i == 0 ? l.not_before : l.not_after, read_u64(in));
  }));
  return l;
}

// Only the data belonging to the active source type is written: the lifetime for KeyPackage, the
// parent hash for Commit, nothing but the name for Update. The other members of the struct are not
// stored.
void write_leaf_node_source_json(JsonOut& out, const LeafNodeSource& s) {
  switch (s.type) {
    case LeafNodeSourceType::KeyPackage:
      out.begin_object().key("KeyPackage");
      write_lifetime_json(out, s.lifetime);
      out.end_object();
      return;
    case LeafNodeSourceType::Update:
      out.string("Update");
      return;
    case LeafNodeSourceType::Commit:
      out.begin_object().key("Commit").vl_bytes(s.parent_hash).end_object();
      return;
  }
}

JsonResult<LeafNodeSource> read_leaf_node_source_json(JsonIn& in) {
  LeafNodeSource s;
  // Update is a Unit variant without a payload, so the callback has just two cases: 0 for the
  // lifetime and otherwise 2 for the parent hash.
  GK_TRY(i, read_enum(in, kSourceVariants, [&](std::size_t v) -> JsonResult<void> {
    if (v == 0) return assign_to(s.lifetime, read_lifetime_json(in));
    return assign_to(s.parent_hash, read_vl_bytes(in));
  }));
  // The type is set from the index after the payload has been read. Members that belong to another
  // source keep their initial values.
  s.type = i == 0 ? LeafNodeSourceType::KeyPackage : i == 1 ? LeafNodeSourceType::Update : LeafNodeSourceType::Commit;
  return s;
}

// Encryption keys use the key name "key", whereas signature keys and signatures are wrapped under
// "value"; the pairs must not be mixed up when fields are added.
void write_encryption_key_json(JsonOut& out, ByteView key) { write_wrapped_vl_bytes(out, "key", key); }
JsonResult<Bytes> read_encryption_key_json(JsonIn& in) { return read_wrapped_vl_bytes(in, "EncryptionKey", "key"); }

// Order and key names follow kPayloadFields, which read_leaf_node_payload_json uses to pick its
// cases. The signature is not part of this object; write_leaf_node_json places it next to the
// payload.
void write_leaf_node_payload_json(JsonOut& out, const LeafNodePayload& p) {
  out.begin_object();
  out.key("encryption_key");
  write_encryption_key_json(out, p.encryption_key);
  out.key("signature_key");
  write_wrapped_vl_bytes(out, "value", p.signature_key);
  out.key("credential");
  write_credential_json(out, p.credential);
  out.key("capabilities");
  write_capabilities_json(out, p.capabilities);
  out.key("leaf_node_source");
  write_leaf_node_source_json(out, p.leaf_node_source);
  out.key("extensions");
  write_extensions_json(out, p.extensions);
  out.end_object();
}

JsonResult<LeafNodePayload> read_leaf_node_payload_json(JsonIn& in) {
  LeafNodePayload p;
  GK_CHECK(read_record(in, RecordShape{"LeafNodePayload", kPayloadFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(p.encryption_key, read_encryption_key_json(in));
      case 1: return assign_to(p.signature_key, read_wrapped_vl_bytes(in, "SignaturePublicKey", "value"));
      case 2: return assign_to(p.credential, read_credential_json(in));
      case 3: return assign_to(p.capabilities, read_capabilities_json(in));
      case 4: return assign_to(p.leaf_node_source, read_leaf_node_source_json(in));
      default: return assign_to(p.extensions, read_extensions_json(in));
    }
  }));
  return p;
}

void write_leaf_node_json(JsonOut& out, const LeafNode& leaf) {
  out.begin_object();
  out.key("payload");
  write_leaf_node_payload_json(out, leaf.payload);
  out.key("signature");
  write_wrapped_vl_bytes(out, "value", leaf.signature);
  out.end_object();
}

JsonResult<LeafNode> read_leaf_node_json(JsonIn& in) { return read_leaf_node_named(in, "LeafNode"); }

void write_parent_node_json(JsonOut& out, const ParentNode& p) {
  out.begin_object();
  out.key("encryption_key");
  write_encryption_key_json(out, p.encryption_key);
  out.key("parent_hash").vl_bytes(p.parent_hash);
  // The leaf list has an object of its own around it, giving {"list":[1,4]} for leaves 1 and 4.
  // That is why there are two closing calls below and a nested read_record in the reader.
  out.key("unmerged_leaves").begin_object().key("list");
  write_list(out, p.unmerged_leaves, [](JsonOut& o, LeafNodeIndex i) { o.number(i); });
  out.end_object();
  out.end_object();
}

JsonResult<ParentNode> read_parent_node_json(JsonIn& in) {
  ParentNode p;
  GK_CHECK(read_record(in, RecordShape{"ParentNode", kParentNodeFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(p.encryption_key, read_encryption_key_json(in));
    if (i == 1) return assign_to(p.parent_hash, read_vl_bytes(in));
    return read_record(in, RecordShape{"UnmergedLeaves", kListFields}, [&](std::size_t) {
      return assign_to(p.unmerged_leaves, read_vector_of<LeafNodeIndex>(in, read_u32));
    });
  }));
  return p;
}

// Writes one array element per tree position. A blank node becomes null rather than being skipped,
// because dropping it would shift every later node to another index.
void write_node_list_json(JsonOut& out, const NodeVector& nodes) {
  out.begin_array();
  for (const auto& node : nodes) {
    if (!node) {
      out.null();
    } else if (const auto* leaf = std::get_if<LeafNode>(&*node)) {
      out.begin_object().key("LeafNode");
      write_leaf_node_json(out, *leaf);
      out.end_object();
    } else {
      out.begin_object().key("ParentNode");
      write_parent_node_json(out, std::get<ParentNode>(*node));
      out.end_object();
    }
  }
  out.end_array();
}

JsonResult<NodeVector> read_node_list_json(JsonIn& in) {
  return read_vector_of<std::optional<Node>>(in, [](JsonIn& in) {
    return read_optional_of<Node>(in, [](JsonIn& in) -> JsonResult<Node> {
      // Starts empty so that the callback can store either a leaf or a parent in it. Both variants
      // are Newtype, so a successful read_enum has run the callback and filled it, which makes the
      // dereference below valid.
      std::optional<Node> node;
      GK_CHECK(read_enum(in, kTreeNodeVariants, [&](std::size_t v) -> JsonResult<void> {
        if (v == 0) return assign_to(node, read_leaf_node_named(in, "LeafNodeIn"));
        return assign_to(node, read_parent_node_json(in));
      }));
      return std::move(*node);
    });
  });
}

// Picks the stored form of an extension from its type code and, if the code is known, from whether
// its data decodes. Data that does not decode is no error: the extension becomes Unknown with its
// original code and bytes, so nothing is lost when it is read back.
StoredExtension stored_extension_of(const Extension& e) {
  StoredExtension s;
  const Bytes& data = e.extension_data;
  // Application id and external public key share this layout, a single length-prefixed byte
  // string. The stored bytes are the content without the prefix.
  auto vl_bytes = [&]() { return decode_data<Bytes>(data, [](Reader& r) { return r.vl_bytes(); }); };
  switch (e.extension_type.code) {
    case ExtensionType::kApplicationId:
      if (auto key_id = vl_bytes()) return {StoredExtension::ApplicationId, 0, std::move(*key_id)};
      break;
    case ExtensionType::kExternalPub:
      if (auto key = vl_bytes()) return {StoredExtension::ExternalPub, 0, std::move(*key)};
      break;
    case ExtensionType::kRatchetTree:
      if (auto nodes = decode_data<NodeVector>(data, [](Reader& r) { return read_node_vector(r); })) {
        s.kind = StoredExtension::RatchetTree;
        s.nodes = std::move(*nodes);
        return s;
      }
      break;
    case ExtensionType::kRequiredCapabilities:
      // The helper works on an extension list, so this one extension is wrapped in a list of its
      // own; an empty result falls through to Unknown. External senders are handled the same way.
      if (auto rc = required_capabilities(Extensions{e})) {
        s.kind = StoredExtension::RequiredCapabilities;
        s.required = std::move(*rc);
        return s;
      }
      break;
    case ExtensionType::kExternalSenders:
      if (auto senders = external_senders(Extensions{e})) {
        s.kind = StoredExtension::ExternalSenders;
        s.senders = std::move(*senders);
        return s;
      }
      break;
    case ExtensionType::kLastResort:
      // Only empty data counts as LastResort, because that variant has no place for bytes. With
      // one data byte the extension is stored as Unknown under the LastResort code, and
      // extension_of restores both code and byte.
      if (data.empty()) return {StoredExtension::LastResort, 0, {}};
      break;
    default:
      break;
  }
  // Reached for unlisted codes and for every listed code whose case ended in break. This is the
  // one form in which the code member is meaningful; the named forms imply it through their kind.
  return {StoredExtension::Unknown, e.extension_type.code, data};
}

// Inverse of stored_extension_of. Named kinds have their data encoded again from the decoded
// members, while Unknown puts its code and bytes back unchanged.
Extension extension_of(const StoredExtension& s) {
  switch (s.kind) {
    case StoredExtension::ApplicationId: return make_application_id_extension(s.bytes);
    case StoredExtension::RatchetTree:
      return {{ExtensionType::kRatchetTree}, encode_with([&](Writer& w) { write_node_vector(w, s.nodes); }).value_or(Bytes{})};
    case StoredExtension::RequiredCapabilities: return make_required_capabilities_extension(s.required);
    case StoredExtension::ExternalPub: return make_external_pub_extension(s.bytes);
    case StoredExtension::ExternalSenders: return make_external_senders_extension(s.senders);
    case StoredExtension::LastResort: return make_last_resort_extension();
    case StoredExtension::Unknown: break;
  }
  return {{s.code}, s.bytes};
}

void write_extension_json(JsonOut& out, const Extension& e) {
  const StoredExtension s = stored_extension_of(e);
  // The kind serves directly as table index for the variant name. The object opened here is closed
  // after the switch, so each case must write exactly one value and balance its own objects and
  // arrays.
  out.begin_object().key(kExtensionVariants[s.kind].name);
  switch (s.kind) {
    case StoredExtension::ApplicationId:
      write_wrapped_vl_bytes(out, "key_id", s.bytes);
      break;
    case StoredExtension::ExternalPub:
      write_wrapped_vl_bytes(out, "external_pub", s.bytes);
      break;
    case StoredExtension::RatchetTree:
      out.begin_object().key("ratchet_tree");
      write_node_list_json(out, s.nodes);
      out.end_object();
      break;
    case StoredExtension::RequiredCapabilities:
      out.begin_object();
      out.key("extension_types");
      write_list(out, s.required.extension_types, write_extension_type_json);
      out.key("proposal_types");
      write_list(out, s.required.proposal_types, write_proposal_type_json);
      out.key("credential_types");
      write_list(out, s.required.credential_types, write_credential_type_json);
      out.end_object();
      break;
    case StoredExtension::ExternalSenders:
      // The senders form a bare array directly under the variant name, unlike the ratchet tree,
      // which sits in a record with a "ratchet_tree" key.
      out.begin_array();
      for (const auto& sender : s.senders) {
        out.begin_object().key("signature_key");
        write_wrapped_vl_bytes(out, "value", sender.signature_key);
        out.key("credential");
        write_credential_json(out, sender.credential);
        out.end_object();
      }
      out.end_array();
      break;
    case StoredExtension::LastResort:
      // Written as an empty object, matching the record without fields that the reader expects.
      out.begin_object().end_object();
      break;
    case StoredExtension::Unknown:
      // Stored as a two-element array of code and raw data. It uses bytes instead of the vl_bytes
      // used for other fields, and the reader mirrors that with read_byte_string, so the two have
      // to change together.
      out.begin_array().number(s.code).bytes(s.bytes).end_array();
      break;
  }
  out.end_object();
}

// Fills a StoredExtension according to the variant index and then lets extension_of produce the
// wire data. Apart from Unknown, the resulting extension_data is therefore computed from the
// parsed fields, not copied out of the JSON.
JsonResult<Extension> read_extension_json(JsonIn& in) {
  StoredExtension s;
  GK_TRY(kind, read_enum(in, kExtensionVariants, [&](std::size_t v) -> JsonResult<void> {
    switch (v) {
      case 0: return assign_to(s.bytes, read_wrapped_vl_bytes(in, "ApplicationIdExtension", "key_id"));
      case 1:
        return read_record(in, RecordShape{"RatchetTreeExtension", kRatchetTreeFields},
                           [&](std::size_t) { return assign_to(s.nodes, read_node_list_json(in)); });
      case 2: return assign_to(s.required, read_required_capabilities_json(in));
      case 3: return assign_to(s.bytes, read_wrapped_vl_bytes(in, "ExternalPubExtension", "external_pub"));
      case 4: return assign_to(s.senders, read_vector_of<ExternalSender>(in, read_external_sender_json));
      case 5:
        return read_record(in, RecordShape{"LastResortExtension", {}}, [](std::size_t) -> JsonResult<void> { return {}; });
      default:
        return read_tuple(
            in, 2,
            [&](std::size_t i) -> JsonResult<void> {
              if (i == 0) return assign_to(s.code, read_u16(in));
              return assign_to(s.bytes, read_byte_string(in));
            },
            "tuple variant Extension::Unknown with 2 elements");
    }
  }));
  // The cast is valid only while kExtensionVariants and StoredExtension::Kind keep the same order;
  // index 2, for instance, must be RequiredCapabilities in both.
  s.kind = static_cast<StoredExtension::Kind>(kind);
  return extension_of(s);
}

// Wraps the array in an object with the key "unique", so an empty list is {"unique":[]}. List
// order is kept in both directions.
void write_extensions_json(JsonOut& out, const Extensions& list) {
  out.begin_object().key("unique");
  write_list(out, list, write_extension_json);
  out.end_object();
}

JsonResult<Extensions> read_extensions_json(JsonIn& in) {
  Extensions list;
  GK_CHECK(read_record(in, RecordShape{"Extensions", kUniqueFields}, [&](std::size_t) {
    return assign_to(list, read_vector_of<Extension>(in, read_extension_json));
  }));
  return list;
}

// Runs the streaming writer over a complete document. Since the writers return void, this result
// is where a caller learns of a failure such as a cipher suite without a stored name.
JsonResult<std::string> write_group_context_text(const GroupContext& gc) {
  return write_whole(gc, write_group_context_json);
}
JsonResult<GroupContext> read_group_context_text(std::string_view text) {
  return read_whole<GroupContext>(text, read_group_context_json);
}
JsonResult<std::string> write_leaf_node_text(const LeafNode& leaf) { return write_whole(leaf, write_leaf_node_json); }
// Expects the standalone record name "LeafNode"; leaves inside a node list go through
// read_node_list_json instead.
JsonResult<LeafNode> read_leaf_node_text(std::string_view text) { return read_whole<LeafNode>(text, read_leaf_node_json); }

}  // namespace grovekit
