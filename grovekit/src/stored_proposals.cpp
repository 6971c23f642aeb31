/*
 * Turns the proposal queue, queued proposals, senders, pre-shared key ids, key packages and the
 * key package bundle into JSON text and back. The writers nest: the queue writer calls the queued
 * proposal writer, which calls the proposal writer, which goes on to key packages, leaf nodes or
 * extension lists, and the readers nest the same way. The JSON writers return nothing and note a
 * failure in the JsonOut they share, while the readers stop at the first error. The shape tables
 * tie both sides together: a reader's callback gets the position of a field or variant in its
 * table and chooses by it.
 */
#include "stored_proposals.hpp"

#include <algorithm>

#include "stored_nodes.hpp"

namespace grovekit {

namespace {

using enum VariantKind;

// The order matters twice: write_proposal_json takes the name at the variant's own index(), and
// read_proposal_json switches on the position found here. A new kind must take the same place in
// this table, in Proposal and in the switch.
constexpr VariantShape kProposalVariants[] = {
    {"Add", Newtype},          {"Update", Newtype},       {"Remove", Newtype},
    {"PreSharedKey", Newtype}, {"ReInit", Newtype},       {"ExternalInit", Newtype},
    {"GroupContextExtensions", Newtype}, {"SelfRemove", Unit}, {"Custom", Newtype}};
// Position plus one is the SenderType value, so the entries must follow the enumerators, which
// count from 1.
constexpr VariantShape kSenderVariants[] = {
    {"Member", Newtype}, {"External", Newtype}, {"NewMemberProposal", Unit}, {"NewMemberCommit", Unit}};
constexpr VariantShape kProposalOrRefVariants[] = {{"Proposal", Unit}, {"Reference", Unit}};
constexpr VariantShape kPskVariants[] = {{"External", Newtype}, {"Resumption", Newtype}};
// Position plus one is the ResumptionPskUsage value: "Reinit" at position 1 stands for usage 2.
constexpr VariantShape kUsageVariants[] = {{"Application", Unit}, {"Reinit", Unit}, {"Branch", Unit}};

// In this and the field tables below, a field's position is the index its reader's callback
// receives, so moving an entry means changing the matching case as well.
constexpr FieldShape kQueueFields[] = {{"proposal_references"}, {"queued_proposals"}};
constexpr FieldShape kQueuedFields[] = {{"proposal"}, {"proposal_reference"}, {"sender"}, {"proposal_or_ref_type"}};
constexpr FieldShape kKeyPackageFields[] = {{"key_package"}};
constexpr FieldShape kLeafNodeProposalFields[] = {{"leaf_node"}};
constexpr FieldShape kRemovedFields[] = {{"removed"}};
constexpr FieldShape kPskFields[] = {{"psk"}};
constexpr FieldShape kReInitFields[] = {{"group_id"}, {"version"}, {"ciphersuite"}, {"extensions"}};
constexpr FieldShape kExtensionsFields[] = {{"extensions"}};
constexpr FieldShape kKemOutputFields[] = {{"kem_output"}};
constexpr FieldShape kCustomFields[] = {{"proposal_type"}, {"payload"}};
// Not to be confused with kPskFields: the proposal's "psk" holds a whole id, whose own "psk" holds
// the External or Resumption part, so the key appears at two levels.
constexpr FieldShape kPskIdFields[] = {{"psk"}, {"psk_nonce"}};
constexpr FieldShape kResumptionFields[] = {{"usage"}, {"psk_group_id"}, {"psk_epoch"}};
constexpr FieldShape kKeyPackageRecordFields[] = {{"payload"}, {"signature"}};
constexpr FieldShape kTbsFields[] = {{"protocol_version"}, {"ciphersuite"}, {"init_key"}, {"leaf_node"}, {"extensions"}};
constexpr FieldShape kKeyPackageBundleFields[] = {{"key_package"}, {"private_init_key"}, {"private_encryption_key"}};
// The inner record of the bundle's private encryption key, which is stored as {"key":...}.
constexpr FieldShape kProposalKeyFields[] = {{"key"}};

// A payload record of one field, read by `read_value`.
template <class F>
JsonResult<void> read_one_field(JsonIn& in, std::string_view record, std::span<const FieldShape> fields, F&& read_value) {
  // The index is ignored, so `fields` must hold a single entry; with two, both would be read by
  // the same function into the same place.
  return read_record(in, RecordShape{record, fields}, [&](std::size_t) { return read_value(); });
}

// The keys must match the names in kTbsFields, since the reader finds the fields by them.
void write_key_package_tbs_json(JsonOut& out, const KeyPackageTbs& tbs) {
  out.begin_object();
  out.key("protocol_version");
  write_protocol_version_json(out, tbs.version);
  out.key("ciphersuite");
  write_ciphersuite_json(out, tbs.cipher_suite);
  out.key("init_key");
  write_wrapped_vl_bytes(out, "key", tbs.init_key);
  out.key("leaf_node");
  write_leaf_node_json(out, tbs.leaf_node);
  out.key("extensions");
  write_extensions_json(out, tbs.extensions);
  out.end_object();
}

// Each case fills one member of `tbs`, and an error from a nested reader ends the whole read, so a
// half-filled value never leaves this function.
JsonResult<KeyPackageTbs> read_key_package_tbs_json(JsonIn& in) {
  KeyPackageTbs tbs;
  GK_CHECK(read_record(in, RecordShape{"KeyPackageTbs", kTbsFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(tbs.version, read_protocol_version_json(in));
      case 1: return assign_to(tbs.cipher_suite, read_ciphersuite_json(in));
      // The public init key sits in an extra record, {"key":{"vec":[...]}}, unlike the private
      // init key of the bundle, which is stored without that wrapper.
      case 2: return assign_to(tbs.init_key, read_wrapped_vl_bytes(in, "InitKey", "key"));
      case 3: return assign_to(tbs.leaf_node, read_leaf_node_json(in));
      default: return assign_to(tbs.extensions, read_extensions_json(in));
    }
  }));
  return tbs;
}

}  // namespace

void write_proposal_ref_json(JsonOut& out, ByteView reference) { write_wrapped_vl_bytes(out, "value", reference); }
JsonResult<Bytes> read_proposal_ref_json(JsonIn& in) { return read_wrapped_vl_bytes(in, "HashReference", "value"); }

// The two senders that carry an index become an object such as {"Member":3}; the two that carry
// none become a bare string, in line with Newtype and Unit in kSenderVariants.
void write_sender_json(JsonOut& out, const Sender& s) {
  switch (s.type) {
    case SenderType::Member:
      out.begin_object().key("Member").number(s.index).end_object();
      return;
    case SenderType::External:
      out.begin_object().key("External").number(s.index).end_object();
      return;
    case SenderType::NewMemberProposal:
      out.string("NewMemberProposal");
      return;
    case SenderType::NewMemberCommit:
      out.string("NewMemberCommit");
      return;
  }
}

JsonResult<Sender> read_sender_json(JsonIn& in) {
  Sender s;
  // Only "Member" and "External" have a number to read. For the other two `index` stays as the new
  // Sender had it.
  GK_TRY(v, read_enum(in, kSenderVariants, [&](std::size_t) { return assign_to(s.index, read_u32(in)); }));
  // Turns the table position into the enumerator's value: "External" is at position 1 and gives 2.
  s.type = static_cast<SenderType>(v + 1);
  return s;
}

// Gives {"psk":{"External":...} or {"Resumption":...},"psk_nonce":...}. Whatever is not External
// is written as a resumption id.
void write_pre_shared_key_id_json(JsonOut& out, const PreSharedKeyId& id) {
  out.begin_object().key("psk").begin_object();
  if (id.psk_type == PskType::External) {
    out.key("External");
    write_wrapped_vl_bytes(out, "psk_id", id.psk_id);
  } else {
    out.key("Resumption").begin_object();
    const auto usage = static_cast<std::size_t>(id.usage);
    // A usage outside 1 to 3 marks the output as failed, but the writing goes on. The next line
    // therefore tests the range again and puts in an empty name, so that `usage - 1` never indexes
    // outside the table; usage 0 would otherwise wrap round to a huge index.
    if (usage < 1 || usage > std::size(kUsageVariants)) out.fail("a resumption usage without a stored name");
    out.key("usage").string(usage >= 1 && usage <= std::size(kUsageVariants) ? kUsageVariants[usage - 1].name : "");
    out.key("psk_group_id");
    write_group_id_json(out, id.psk_group_id);
    out.key("psk_epoch").number(id.psk_epoch);
    out.end_object();
  }
  out.end_object();
  out.key("psk_nonce").vl_bytes(id.psk_nonce);
  out.end_object();
}

// The callbacks write straight into `id`, and only the fields of the kind that was found are
// filled.
JsonResult<PreSharedKeyId> read_pre_shared_key_id_json(JsonIn& in) {
  PreSharedKeyId id;
  // Reads the inner "psk" value. It is a function of its own because the kind is known only once
  // read_enum returns, after the payload has already been stored.
  auto read_kind = [&]() -> JsonResult<void> {
    GK_TRY(kind, read_enum(in, kPskVariants, [&](std::size_t v) -> JsonResult<void> {
      if (v == 0) return assign_to(id.psk_id, read_wrapped_vl_bytes(in, "ExternalPsk", "psk_id"));
      return read_record(in, RecordShape{"ResumptionPsk", kResumptionFields}, [&](std::size_t i) -> JsonResult<void> {
        if (i == 0) {
          // Usage names have no payload, so no callback is given and the position alone decides:
          // "Branch" at position 2 becomes usage 3.
          GK_TRY(usage, read_enum(in, kUsageVariants, {}));
          id.usage = static_cast<ResumptionPskUsage>(usage + 1);
          return {};
        }
        if (i == 1) return assign_to(id.psk_group_id, read_group_id_json(in));
        return assign_to(id.psk_epoch, read_u64(in));
      });
    }));
    id.psk_type = kind == 0 ? PskType::External : PskType::Resumption;
    return {};
  };
  GK_CHECK(read_record(in, RecordShape{"PreSharedKeyId", kPskIdFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return read_kind();
    return assign_to(id.psk_nonce, read_vl_bytes(in));
  }));
  return id;
}

// The signed part goes under "payload" and the signature beside it as {"value":{"vec":[...]}}.
void write_key_package_json(JsonOut& out, const KeyPackage& kp) {
  out.begin_object().key("payload");
  write_key_package_tbs_json(out, kp.tbs);
  out.key("signature");
  write_wrapped_vl_bytes(out, "value", kp.signature);
  out.end_object();
}

// Only the structure is read here; the signature is stored in `kp` without being checked against
// the payload.
JsonResult<KeyPackage> read_key_package_json(JsonIn& in) {
  KeyPackage kp;
  GK_CHECK(read_record(in, RecordShape{"KeyPackage", kKeyPackageRecordFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(kp.tbs, read_key_package_tbs_json(in));
    return assign_to(kp.signature, read_wrapped_vl_bytes(in, "Signature", "value"));
  }));
  return kp;
}

// All kinds but SelfRemove take the form {"Name":{fields}}. For example, removing leaf 5 gives
// {"Remove":{"removed":5}}.
void write_proposal_json(JsonOut& out, const Proposal& p) {
  // SelfRemove has no fields and is a Unit variant, so it must be a bare string and must leave
  // before the object is opened.
  if (std::holds_alternative<SelfRemoveProposal>(p)) {
    out.string("SelfRemove");
    return;
  }
  // index() is the position of the held alternative, which has to be the position of its name in
  // the table.
  out.begin_object().key(kProposalVariants[p.index()].name);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The field object is opened before the kind is looked at, so a kind without a branch
        // below would come out as an empty object rather than stop the build.
        out.begin_object();
        if constexpr (std::is_same_v<T, AddProposal>) {
          out.key("key_package");
          write_key_package_json(out, v.key_package);
        } else if constexpr (std::is_same_v<T, UpdateProposal>) {
          out.key("leaf_node");
          write_leaf_node_json(out, v.leaf_node);
        } else if constexpr (std::is_same_v<T, RemoveProposal>) {
          out.key("removed").number(v.removed);
        } else if constexpr (std::is_same_v<T, PreSharedKeyProposal>) {
          out.key("psk");
          write_pre_shared_key_id_json(out, v.psk);
        } else if constexpr (std::is_same_v<T, ReInitProposal>) {
          out.key("group_id");
          write_group_id_json(out, v.group_id);
          out.key("version");
          write_protocol_version_json(out, v.version);
          out.key("ciphersuite");
          write_ciphersuite_json(out, v.ciphersuite);
          out.key("extensions");
          write_extensions_json(out, v.extensions);
        } else if constexpr (std::is_same_v<T, ExternalInitProposal>) {
          // This is written as {"vec":[...]}, whereas the custom payload below is a plain array of
          // numbers; the reader uses a different function for each.
          out.key("kem_output").vl_bytes(v.kem_output);
        } else if constexpr (std::is_same_v<T, GroupContextExtensionsProposal>) {
          out.key("extensions");
          write_extensions_json(out, v.extensions);
        } else if constexpr (std::is_same_v<T, CustomProposal>) {
          // The type is stored as its bare 16-bit number and not by name, and the reader takes it
          // back as it stands.
          out.key("proposal_type").number(v.proposal_type);
          out.key("payload").bytes(v.payload);
        }
        out.end_object();
      },
      p);
  out.end_object();
}

// read_enum finds the variant name, and the callback then reads that kind's record and puts the
// finished proposal in `proposal`. Each case builds its value in a local first, so `proposal` is
// set only after the record was read without error.
JsonResult<Proposal> read_proposal_json(JsonIn& in) {
  std::optional<Proposal> proposal;
  GK_TRY(v, read_enum(in, kProposalVariants, [&](std::size_t v) -> JsonResult<void> {
    switch (v) {
      case 0: {
        AddProposal add;
        GK_CHECK(read_one_field(in, "AddProposal", kKeyPackageFields,
                                [&] { return assign_to(add.key_package, read_key_package_json(in)); }));
        proposal = std::move(add);
        return {};
      }
      case 1: {
        UpdateProposal update;
        GK_CHECK(read_one_field(in, "UpdateProposal", kLeafNodeProposalFields,
                                [&] { return assign_to(update.leaf_node, read_leaf_node_json(in)); }));
        proposal = std::move(update);
        return {};
      }
      case 2: {
        RemoveProposal remove{};
        GK_CHECK(read_one_field(in, "RemoveProposal", kRemovedFields,
                                [&] { return assign_to(remove.removed, read_u32(in)); }));
        proposal = remove;
        return {};
      }
      case 3: {
        PreSharedKeyProposal psk;
        GK_CHECK(read_one_field(in, "PreSharedKeyProposal", kPskFields,
                                [&] { return assign_to(psk.psk, read_pre_shared_key_id_json(in)); }));
        proposal = std::move(psk);
        return {};
      }
      case 4: {
        // These are starting values only; the version and the suite are overwritten when their
        // fields are read.
        ReInitProposal reinit{{}, kMls10, Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, {}};
        GK_CHECK(read_record(in, RecordShape{"ReInitProposal", kReInitFields}, [&](std::size_t i) -> JsonResult<void> {
          switch (i) {
            case 0: return assign_to(reinit.group_id, read_group_id_json(in));
            case 1: return assign_to(reinit.version, read_protocol_version_json(in));
            case 2: return assign_to(reinit.ciphersuite, read_ciphersuite_json(in));
            default: return assign_to(reinit.extensions, read_extensions_json(in));
          }
        }));
        proposal = std::move(reinit);
        return {};
      }
      case 5: {
        ExternalInitProposal init;
        GK_CHECK(read_one_field(in, "ExternalInitProposal", kKemOutputFields,
                                [&] { return assign_to(init.kem_output, read_vl_bytes(in)); }));
        proposal = std::move(init);
        return {};
      }
      case 6: {
        GroupContextExtensionsProposal gce;
        GK_CHECK(read_one_field(in, "GroupContextExtensionProposal", kExtensionsFields,
                                [&] { return assign_to(gce.extensions, read_extensions_json(in)); }));
        proposal = std::move(gce);
        return {};
      }
      default: {
        CustomProposal custom{};
        GK_CHECK(read_record(in, RecordShape{"CustomProposal", kCustomFields}, [&](std::size_t i) -> JsonResult<void> {
          if (i == 0) return assign_to(custom.proposal_type, read_u16(in));
          return assign_to(custom.payload, read_byte_string(in));
        }));
        proposal = std::move(custom);
        return {};
      }
    }
  }));
  // "SelfRemove" at position 7 has no payload, so `proposal` is still empty here. This test has to
  // come before the dereference below.
  if (v == 7) return Proposal(SelfRemoveProposal{});
  return std::move(*proposal);
}

// The stored reference is the one kept in `q`; it is not worked out again from the proposal.
void write_queued_proposal_json(JsonOut& out, const QueuedProposal& q) {
  out.begin_object();
  out.key("proposal");
  write_proposal_json(out, q.proposal);
  out.key("proposal_reference");
  write_proposal_ref_json(out, q.proposal_reference);
  out.key("sender");
  write_sender_json(out, q.sender);
  out.key("proposal_or_ref_type").string(q.proposal_or_ref_type == ProposalOrRefType::Proposal ? "Proposal" : "Reference");
  out.end_object();
}

// The parts are gathered in locals and joined at the end. `proposal` is optional because there is
// no value for it until its field has been read, and the dereference relies on read_record
// succeeding only with that field present.
JsonResult<QueuedProposal> read_queued_proposal_json(JsonIn& in) {
  std::optional<Proposal> proposal;
  Bytes reference;
  Sender sender;
  ProposalOrRefType kind = ProposalOrRefType::Proposal;
  GK_CHECK(read_record(in, RecordShape{"QueuedProposal", kQueuedFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(proposal, read_proposal_json(in));
      case 1: return assign_to(reference, read_proposal_ref_json(in));
      case 2: return assign_to(sender, read_sender_json(in));
      default: {
        GK_TRY(v, read_enum(in, kProposalOrRefVariants, {}));
        kind = v == 0 ? ProposalOrRefType::Proposal : ProposalOrRefType::Reference;
        return {};
      }
    }
  }));
  return QueuedProposal{std::move(*proposal), std::move(reference), sender, kind};
}

// The reference list keeps its own order, while the queued proposals are sorted and written as
// [reference, proposal] pairs.
void write_proposal_queue_json(JsonOut& out, const ProposalQueue& q) {
  out.begin_object().key("proposal_references").begin_array();
  for (const auto& r : q.proposal_references) write_proposal_ref_json(out, r);
  out.end_array().key("queued_proposals").begin_array();
  // The map keeps no order of its own; by reference bytes the same queue gives the same text.
  std::vector<const std::pair<const ProposalRef, QueuedProposal>*> entries;
  // Pointers are collected and sorted instead of copies of the proposals; they stay valid because
  // the queue is not changed during the write.
  for (const auto& entry : q.queued_proposals) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    out.begin_array();
    // The reference appears twice in the text, here as the map key and again inside the queued
    // proposal, and the reader restores both.
    write_proposal_ref_json(out, entry->first);
    write_queued_proposal_json(out, entry->second);
    out.end_array();
  }
  out.end_array().end_object();
}

// The list of references and the map are read independently, each from its own field.
JsonResult<ProposalQueue> read_proposal_queue_json(JsonIn& in) {
  ProposalQueue q;
  auto read_pairs = [&]() -> JsonResult<void> {
    // All pairs are read first; a later pair with the same reference replaces the earlier.
    std::vector<std::pair<Bytes, QueuedProposal>> pairs;
    GK_CHECK(read_sequence(in, [&]() -> JsonResult<void> {
      Bytes reference;
      std::optional<QueuedProposal> queued;
      // Each pair is an array of two: position 0 is the key and position 1 the queued proposal.
      // `queued` is optional because it has no value before position 1 is read.
      GK_CHECK(read_tuple(in, 2, [&](std::size_t i) -> JsonResult<void> {
        if (i == 0) return assign_to(reference, read_proposal_ref_json(in));
        return assign_to(queued, read_queued_proposal_json(in));
      }));
      pairs.emplace_back(std::move(reference), std::move(*queued));
      return {};
    }));
    for (auto& [reference, queued] : pairs) q.queued_proposals.insert_or_assign(std::move(reference), std::move(queued));
    return {};
  };
  GK_CHECK(read_record(in, RecordShape{"ProposalQueue", kQueueFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(q.proposal_references, read_vector_of<Bytes>(in, read_proposal_ref_json));
    // Empties the map first, so that it holds the pairs of this field and no others.
    q.queued_proposals.clear();
    return read_pairs();
  }));
  return q;
}

JsonResult<std::string> write_queued_proposal_text(const QueuedProposal& q) {
  return write_whole(q, write_queued_proposal_json);
}

JsonResult<QueuedProposal> read_queued_proposal_text(std::string_view text) {
  return read_whole<QueuedProposal>(text, read_queued_proposal_json);
}

// Writes through its own JsonOut rather than write_whole, because the text holds private keys and
// must leave through take_secret.
JsonResult<Secret> write_key_package_bundle_text(const KeyPackageBundle& bundle) {
  JsonOut out;
  out.begin_object().key("key_package");
  write_key_package_json(out, bundle.key_package);
  out.key("private_init_key").vl_bytes(bundle.private_init_key.view());
  // The private encryption key is wrapped as {"key":{"vec":[...]}}, while the private init key
  // above is a bare {"vec":[...]}. The reader expects exactly this difference.
  out.key("private_encryption_key");
  write_wrapped_vl_bytes(out, "key", bundle.private_encryption_key.view());
  out.end_object();
  return out.take_secret();
}

// Both private keys are read with read_secret_vl_bytes, which yields a Secret, and not with the
// plain byte reader used for public values.
JsonResult<KeyPackageBundle> read_key_package_bundle_text(std::string_view text) {
  return read_whole<KeyPackageBundle>(text, [](JsonIn& in) -> JsonResult<KeyPackageBundle> {
    KeyPackageBundle b;
    GK_CHECK(read_record(in, RecordShape{"KeyPackageBundle", kKeyPackageBundleFields}, [&](std::size_t i) -> JsonResult<void> {
      if (i == 0) return assign_to(b.key_package, read_key_package_json(in));
      if (i == 1) return assign_to(b.private_init_key, read_secret_vl_bytes(in));
      return read_record(in, RecordShape{"EncryptionPrivateKey", kProposalKeyFields},
                         [&](std::size_t) { return assign_to(b.private_encryption_key, read_secret_vl_bytes(in)); });
    }));
    return b;
  });
}

}  // namespace grovekit
