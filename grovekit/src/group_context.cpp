/*
 * Encodes and decodes the group context and pre-shared key ids, each reader taking the fields in
 * its writer's order. The encoded context is an input to signatures and to the key schedule, so a
 * changed order or field would make members derive different secrets.
 */
#include "grovekit/group_context.hpp"

namespace grovekit {

void write_group_context(Writer& w, const GroupContext& gc) {
  w.u16(gc.version.code);
  write_ciphersuite(w, gc.cipher_suite);
  w.vl_bytes(gc.group_id);
  w.u64(gc.epoch);
  w.vl_bytes(gc.tree_hash);
  w.vl_bytes(gc.confirmed_transcript_hash);
  write_extensions(w, gc.extensions);
}

CodecResult<GroupContext> read_group_context(Reader& r) {
  GK_TRY(version, r.u16());
  GK_TRY(suite, read_ciphersuite(r));
  GK_TRY(group_id, r.vl_bytes());
  GK_TRY(epoch, r.u64());
  GK_TRY(tree_hash, r.vl_bytes());
  GK_TRY(cth, r.vl_bytes());
  // The carrier tells the extension reader where the list was found.
  GK_TRY(exts, read_extensions(r, ExtensionCarrier::GroupContext));
  return GroupContext{{version}, suite, std::move(group_id), epoch, std::move(tree_hash), std::move(cth), std::move(exts)};
}

CodecResult<Bytes> encode_group_context(const GroupContext& gc) {
  return encode_with([&](Writer& w) { write_group_context(w, gc); });
}

void write_pre_shared_key_id(Writer& w, const PreSharedKeyId& id) {
  w.u8(static_cast<std::uint8_t>(id.psk_type));
  // An external key is named by its id alone; a resumption key by usage, group and epoch. The
  // nonce follows in both forms.
  if (id.psk_type == PskType::External) {
    w.vl_bytes(id.psk_id);
  } else {
    w.u8(static_cast<std::uint8_t>(id.usage));
    w.vl_bytes(id.psk_group_id);
    w.u64(id.psk_epoch);
  }
  w.vl_bytes(id.psk_nonce);
}

CodecResult<PreSharedKeyId> read_pre_shared_key_id(Reader& r) {
  PreSharedKeyId id;
  GK_TRY(type, read_enum(r, PskType::External, PskType::Resumption));
  id.psk_type = type;
  // Fields of the form not chosen keep their default values.
  if (type == PskType::External) {
    GK_TRY(psk_id, r.vl_bytes());
    id.psk_id = std::move(psk_id);
  } else {
    GK_TRY(usage, read_enum(r, ResumptionPskUsage::Application, ResumptionPskUsage::Branch));
    GK_TRY(group_id, r.vl_bytes());
    GK_TRY(epoch, r.u64());
    id.usage = usage;
    id.psk_group_id = std::move(group_id);
    id.psk_epoch = epoch;
  }
  GK_TRY(nonce, r.vl_bytes());
  id.psk_nonce = std::move(nonce);
  return id;
}

}  // namespace grovekit
